#pragma once
// The web-view backend: GTK 3 windows with a WebKitGTK view each, the application origin as a
// custom URI scheme, the IPC bridge over the view's script message channel, dialogs and the
// tray icon.

#include <memory>

#include "shell/framework.h"

namespace shell {

struct GtkBackendOptions {
  // A test build's WebDriver road: the web context accepts automation sessions and hands the
  // main window's view to them. Never set in a release build.
  bool automation = false;
};

std::unique_ptr<Backend> make_gtk_backend(GtkBackendOptions options = {});

}  // namespace shell
