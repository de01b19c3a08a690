#include "shell/webview2/runtime.h"

#include <windows.h>

#include <optional>

#include "platform/env.h"
#include "platform/os_error.h"
#include "platform/windows/wide.h"

namespace shell::webview2 {
namespace {

// Where the runtime's installer records the folder of the installed version.
constexpr wchar_t kClientStateKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t kFolderValue[] = L"EBWebView";
constexpr char kEntryPoint[] = "CreateWebViewEnvironmentWithOptionsInternal";

std::optional<std::wstring> registered_folder(HKEY root) {
  DWORD size = 0;
  const DWORD flags = RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY;
  if (RegGetValueW(root, kClientStateKey, kFolderValue, flags, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size < sizeof(wchar_t)) {
    return std::nullopt;
  }
  std::wstring folder(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(root, kClientStateKey, kFolderValue, flags, nullptr, folder.data(), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  folder.resize(size / sizeof(wchar_t));
  while (!folder.empty() && folder.back() == L'\0') folder.pop_back();
  if (folder.empty()) return std::nullopt;
  return folder;
}

}  // namespace

base::Result<Runtime> find_runtime() {
  Runtime runtime;
  std::filesystem::path folder;
  if (auto fixed = platform::get_env("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER");
      fixed && !fixed->empty()) {
    folder = platform::windows::to_wide(*fixed);
    runtime.runtime_type = 1;
  } else if (auto machine = registered_folder(HKEY_LOCAL_MACHINE)) {
    folder = *machine;
  } else if (auto user = registered_folder(HKEY_CURRENT_USER)) {
    folder = *user;
  } else {
    return base::fail("no WebView2 runtime is installed");
  }

  runtime.dll = folder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
  HMODULE module = LoadLibraryExW(runtime.dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    return base::fail("the WebView2 runtime's " + platform::windows::from_wide(runtime.dll.wstring()) +
                      " cannot be loaded: " + platform::last_os_error_text());
  }
  // The runtime stays loaded for the life of the program.
  runtime.create_environment =
      reinterpret_cast<CreateEnvironmentInternal>(
          reinterpret_cast<void*>(GetProcAddress(module, kEntryPoint)));
  if (runtime.create_environment == nullptr) {
    return base::fail(std::string("the WebView2 runtime has no entry point ") + kEntryPoint);
  }
  return runtime;
}

}  // namespace shell::webview2
