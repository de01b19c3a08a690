#pragma once
// The web-view backend: GTK 3 windows with a WebKitGTK view each, the application origin as a
// custom URI scheme, the IPC bridge over the view's script message channel, dialogs and the
// tray icon.

#include <memory>

#include "shell/framework.h"

namespace shell {

std::unique_ptr<Backend> make_gtk_backend();

}  // namespace shell
