// nortwick-desktop on Windows: the windowed client on WebView2.
#include "shell/webview2/webview2_backend.h"
#include "src/lib/app.h"

int main(int argc, char** argv) {
  nortwick::run(shell::make_webview2_backend(), argc, argv);
}
