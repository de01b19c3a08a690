#pragma once
// Finding the installed (or fixed) WebView2 runtime and its environment entry point, without
// the SDK's loader DLL.

#include <filesystem>
#include <string>

#include "base/result.h"

struct IUnknown;
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

namespace shell::webview2 {

// The runtime's own environment factory: check for a running browser instance, runtime type
// (0 installed, 1 fixed), user data folder, options, completion handler.
using CreateEnvironmentInternal = long(__stdcall*)(
    bool check_running_instance, int runtime_type, const wchar_t* user_data_folder,
    IUnknown* options, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

struct Runtime {
  std::filesystem::path dll;  // EmbeddedBrowserWebView.dll
  int runtime_type = 0;
  CreateEnvironmentInternal create_environment = nullptr;
};

// The first runtime that loads of: the one named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (a fixed
// runtime), the ones that the runtime's installer registered for the machine (both registry
// views), then for the current user. The error names what is missing: any runtime, or for each
// place its DLL or the DLL's entry point.
base::Result<Runtime> find_runtime();

}  // namespace shell::webview2
