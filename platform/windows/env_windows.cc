/*
 * Answers questions about the running process and its user on Windows: environment variables, data
 * folders, the program's path, arguments and standard streams. Text crosses to the system as
 * UTF-16 and comes back as byte strings or paths. The host root is derived from the local
 * application data folder unless an override names another root. Where the needed buffer size is
 * not known beforehand, a loop grows the buffer until the value fits.
 */
#include "platform/env.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// clang-format off
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include <cstdio>

#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

base::Result<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, 0, nullptr, &path);
  if (FAILED(result)) {
    // The shell's string has to be freed after a failure too; on success it is copied into
    // `folder` first.
    if (path != nullptr) CoTaskMemFree(path);
    return base::fail(os_error_text(static_cast<int>(result)));
  }
  std::filesystem::path folder(path);
  CoTaskMemFree(path);
  return folder;
}

}  // namespace

std::optional<std::string> get_env(const char* name) {
  const std::wstring wide_name = windows::to_wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    // An empty value and a missing variable both give length 0 and only the error code tells them
    // apart, so a stale code must be cleared first.
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return windows::from_wide(value);
    }
    // A buffer that is too small gets the needed size with the terminator: 300 characters answer
    // 301 against 256, and the next round answers 300, which fits. The value may also grow between
    // two calls, hence a loop.
    value.resize(length);
  }
}

std::optional<std::filesystem::path> host_root_override() {
#ifdef NORTWICK_TEST_HOOKS
  // Tests give each machine of theirs a root of its own; a build that ships has the user's.
  auto value = get_env("NORTWICK_HOST_ROOT");
  if (!value || value->empty()) return std::nullopt;
  return base::path_from_os_text(*value);
#else
  return std::nullopt;
#endif
}

// Windows has the real facilities; the root only holds what a stand-in might keep.
base::Result<std::filesystem::path> host_root() {
  if (auto root = host_root_override()) return *root;
  auto local = local_app_data_folder();
  if (!local) return base::fail(local.error());
  return *local / "nortwick-host";
}

base::Result<std::filesystem::path> host_root_folder(std::string_view name) {
  auto root = host_root();
  if (!root) return base::fail(root.error());
  const auto folder = *root / base::path_from_os_text(name);
  if (!host_root_override()) {
    if (auto made = create_private_dirs(folder); !made) return base::fail(made.error());
    return folder;
  }
  // Under an override only this last folder is made, so the root itself must already exist.
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return base::fail(last_os_error_text());
  }
  return folder;
}

#ifdef NORTWICK_TEST_HOOKS
// Test builds may put both per-user data folders into a folder of the test's own, as the other
// host's tests do with XDG_DATA_HOME: wine keeps one profile per prefix.
std::optional<std::filesystem::path> test_app_data_root() {
  auto value = get_env("NORTWICK_TEST_APP_DATA_ROOT");
  if (!value || value->empty()) return std::nullopt;
  return base::path_from_os_text(*value);
}
#endif

base::Result<std::filesystem::path> roaming_app_data_folder() {
#ifdef NORTWICK_TEST_HOOKS
  if (auto root = test_app_data_root()) return *root;
#endif
  return known_folder(FOLDERID_RoamingAppData);
}

base::Result<std::filesystem::path> local_app_data_folder() {
#ifdef NORTWICK_TEST_HOOKS
  if (auto root = test_app_data_root()) return *root;
#endif
  return known_folder(FOLDERID_LocalAppData);
}

base::Result<std::filesystem::path> current_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return base::fail(last_os_error_text());
    // A path that was cut off returns the full buffer size, so only a smaller length is complete;
    // 260 then grows to 520.
    if (length < path.size()) {
      path.resize(length);
      return std::filesystem::path(path);
    }
    path.resize(path.size() * 2);
  }
}

void set_standard_streams_binary() {
  // Text mode would translate line ends and take Ctrl-Z for the end of input.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

// Windows has no such signal: writing to a closed pipe just fails.
void ignore_broken_pipe_signal() {}

// The narrow arguments are ignored because they cannot hold every UTF-16 name; WTF-8 keeps even
// unpaired surrogates.
std::vector<std::string> program_arguments(int, char**) {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr) return {};
  std::vector<std::string> result;
  for (int i = 1; i < count; ++i) {
    const std::wstring_view arg(args[i]);
    result.push_back(base::utf16_to_wtf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(arg.data()), arg.size())));
  }
  LocalFree(args);
  return result;
}

}  // namespace platform
