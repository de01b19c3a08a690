/*
 * Finds an installed WebView2 runtime and loads its library into the process. candidates gathers
 * folders from an environment variable and then from the registry, and find_runtime tries them in
 * that order until one loads and has the entry point. The module handle is not kept, since a
 * runtime that is chosen is never unloaded.
 */
#include "shell/webview2/runtime.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <vector>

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

// Asks twice: first for the size in bytes, then for the text itself. A value that is missing, not
// a string or empty gives nothing.
std::optional<std::wstring> registered_folder(HKEY root, DWORD view) {
  DWORD size = 0;
  const DWORD flags = RRF_RT_REG_SZ | view;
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
  // The reported size counts the terminating null, which must go, or it would end up inside the
  // path and spoil the comparison in candidates.
  folder.resize(size / sizeof(wchar_t));
  while (!folder.empty() && folder.back() == L'\0') folder.pop_back();
  if (folder.empty()) return std::nullopt;
  return folder;
}

// runtime_type is 1 for the folder from the environment and 0 for one from the registry;
// find_runtime hands it on with the library.
struct Candidate {
  std::filesystem::path folder;
  int runtime_type;
};

// Every place a runtime may be, in the order they are tried.
std::vector<Candidate> candidates() {
  std::vector<Candidate> found;
  if (auto fixed = platform::get_env("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"); fixed && !fixed->empty()) {
    found.push_back({platform::windows::to_wide(*fixed), 1});
  }
  // The machine's entries come before the user's, and the machine's are read in both the 32-bit
  // and the 64-bit registry view.
  const std::pair<HKEY, DWORD> places[] = {
      {HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6432KEY},
      {HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6464KEY},
      {HKEY_CURRENT_USER, RRF_SUBKEY_WOW6432KEY},
  };
  for (const auto& [root, view] : places) {
    auto folder = registered_folder(root, view);
    if (!folder) continue;
    // A folder recorded in several places is tried once, and one also named by the environment
    // keeps its type 1.
    const bool seen = std::any_of(found.begin(), found.end(),
                                  [&](const Candidate& c) { return c.folder == *folder; });
    if (!seen) found.push_back({*folder, 0});
  }
  return found;
}

}  // namespace

// On failure the error lists what went wrong at each place, joined by "; ".
base::Result<Runtime> find_runtime() {
  const auto places = candidates();
  if (places.empty()) return base::fail("no WebView2 runtime is installed");
  // A stale entry (a runtime removed, a folder of another version) must not hide one that
  // works: each place is tried until one loads.
  std::string errors;
  for (const auto& place : places) {
    Runtime runtime;
    runtime.runtime_type = place.runtime_type;
    runtime.dll = place.folder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
    const std::string name = platform::windows::from_wide(runtime.dll.wstring());
    // With this flag the library's own dependencies are sought in its folder instead of the
    // program's.
    HMODULE module = LoadLibraryExW(runtime.dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
      errors += (errors.empty() ? "" : "; ") + std::string("the WebView2 runtime's ") + name +
                " cannot be loaded: " + platform::last_os_error_text();
      continue;
    }
    runtime.create_environment = reinterpret_cast<CreateEnvironmentInternal>(
        reinterpret_cast<void*>(GetProcAddress(module, kEntryPoint)));
    if (runtime.create_environment == nullptr) {
      errors += (errors.empty() ? "" : "; ") + std::string("the WebView2 runtime ") + name +
                " has no entry point " + kEntryPoint;
      // A library without the entry point is released before the next place is tried.
      FreeLibrary(module);
      continue;
    }
    // The runtime stays loaded for the life of the program.
    return runtime;
  }
  return base::fail(errors);
}

}  // namespace shell::webview2
