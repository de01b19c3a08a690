#pragma once
// The web-view backend of Windows: Win32 windows hosting a WebView2 control each, the
// application origin answered through the control's resource requests, the IPC bridge over
// its web-message channel, message-box dialogs and the notification-area icon.

#include <memory>

#include "shell/framework.h"

namespace shell {

std::unique_ptr<Backend> make_webview2_backend();

}  // namespace shell
