// nortwick-desktop: the windowed client.
#include <algorithm>
#include <string_view>

#include "shell/gtk/gtk_backend.h"
#include "src/lib/app.h"

int main(int argc, char** argv) {
  shell::GtkBackendOptions options;
#ifdef NORTWICK_TEST_HOOKS
  // Starting at min(argc, 1) skips the program name, and with argc 0 it leaves an empty range
  // instead of one that starts past its end.
  options.automation = std::any_of(argv + std::min(argc, 1), argv + argc,
                                   [](const char* arg) { return std::string_view(arg) == "--automation"; });
#endif
  nortwick::run(shell::make_gtk_backend(options), argc, argv);
}
