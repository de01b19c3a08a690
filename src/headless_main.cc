// nortwick-headless: the client with the headless shell backend, driven by JSON lines on
// standard input and output.
#include "shell/headless/headless_backend.h"
#include "src/lib/app.h"

int main(int argc, char** argv) {
  nortwick::run(shell::make_headless_backend(), argc, argv);
}
