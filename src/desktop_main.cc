// nortwick-desktop: the windowed client.
#include "shell/headless/headless_backend.h"
#include "src/lib/app.h"

int main(int argc, char** argv) {
  // Until the web-view backend is in place, the desktop program runs on the headless shell.
  nortwick::run(shell::make_headless_backend(), argc, argv);
}
