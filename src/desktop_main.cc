// nortwick-desktop: the windowed client.
#include "shell/gtk/gtk_backend.h"
#include "src/lib/app.h"

int main(int argc, char** argv) {
  nortwick::run(shell::make_gtk_backend(), argc, argv);
}
