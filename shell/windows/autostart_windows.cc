// The log-on entry is a value under the current user's Run key, named after the product and
// holding the quoted program path and the launch arguments. Windows' startup settings (the
// Task Manager's start-up list, the Settings app) keep the user's "disabled" beside it, under
// Explorer's StartupApproved\Run, and do not start an entry recorded so.
#include <windows.h>
#include <shellapi.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/env.h"
#include "platform/os_error.h"
#include "platform/windows/wide.h"
#include "shell/autostart.h"

namespace shell {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kApprovedKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// The first byte of an approval record: an odd value means the user turned the entry off.
constexpr BYTE kApprovalDisabledBit = 0x01;

class Key {
 public:
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// One argument of a command line as the C runtime splits it again (CommandLineToArgvW's rules).
std::wstring quote_argument(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

std::unexpected<std::string> registry_error(LSTATUS status) {
  return base::fail(platform::os_error_text(static_cast<int>(status)));
}

// The bytes of value `name` under `subkey`; nothing when the key or the value is missing.
base::Result<std::optional<std::vector<BYTE>>> read_value(const wchar_t* subkey,
                                                          const std::wstring& name, DWORD& type) {
  Key key;
  LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, subkey, 0, KEY_QUERY_VALUE, key.out());
  if (status == ERROR_FILE_NOT_FOUND) return std::optional<std::vector<BYTE>>();
  if (status != ERROR_SUCCESS) return registry_error(status);
  std::vector<BYTE> data;
  for (DWORD size = 512;;) {
    data.resize(size);
    status = RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, data.data(), &size);
    if (status == ERROR_MORE_DATA) continue;
    if (status == ERROR_FILE_NOT_FOUND) return std::optional<std::vector<BYTE>>();
    if (status != ERROR_SUCCESS) return registry_error(status);
    data.resize(size);
    return std::optional<std::vector<BYTE>>(std::move(data));
  }
}

base::Status delete_value(const wchar_t* subkey, const std::wstring& name) {
  Key key;
  LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, subkey, 0, KEY_SET_VALUE, key.out());
  if (status == ERROR_FILE_NOT_FOUND) return base::ok();
  if (status != ERROR_SUCCESS) return registry_error(status);
  status = RegDeleteValueW(key.get(), name.c_str());
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_SUCCESS) return base::ok();
  return registry_error(status);
}

// The text of a REG_SZ or REG_EXPAND_SZ value, its variables expanded as the system does before
// it runs the entry.
std::optional<std::wstring> command_text(const std::vector<BYTE>& data, DWORD type) {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
  if (const auto nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
  if (type == REG_SZ) return text;
  const DWORD size = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring expanded(size, L'\0');
  if (ExpandEnvironmentStringsW(text.c_str(), expanded.data(), size) == 0) return std::nullopt;
  expanded.resize(size - 1);
  return expanded;
}

bool same_path(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

base::Result<bool> Autostart::is_enabled() const {
  const std::wstring name = platform::windows::to_wide(name_);
  DWORD type = 0;
  auto run = read_value(kRunKey, name, type);
  if (!run) return base::fail(run.error());
  if (!*run) return false;
  // Another program's entry of the same name, or one of an earlier installation elsewhere,
  // does not start this one.
  const auto command = command_text(**run, type);
  if (!command) return false;
  int count = 0;
  std::unique_ptr<LPWSTR, decltype(&LocalFree)> argv(CommandLineToArgvW(command->c_str(), &count),
                                                     &LocalFree);
  auto program = platform::current_executable();
  if (!program) return base::fail(program.error());
  if (!argv || count != static_cast<int>(args_.size()) + 1 ||
      !same_path(argv.get()[0], program->wstring())) {
    return false;
  }
  for (std::size_t i = 0; i < args_.size(); ++i) {
    if (argv.get()[i + 1] != platform::windows::to_wide(args_[i])) return false;
  }

  DWORD approval_type = 0;
  auto approval = read_value(kApprovedKey, name, approval_type);
  if (!approval) return base::fail(approval.error());
  if (*approval && !(*approval)->empty() && ((**approval)[0] & kApprovalDisabledBit) != 0) {
    return false;
  }
  return true;
}

base::Status Autostart::enable() const {
  auto program = platform::current_executable();
  if (!program) return base::fail(program.error());
  std::wstring command = quote_argument(program->wstring());
  for (const auto& arg : args_) command += L" " + quote_argument(platform::windows::to_wide(arg));
  // The user's earlier "disabled" would keep Windows from starting the entry turned on here.
  if (auto cleared = delete_value(kApprovedKey, platform::windows::to_wide(name_)); !cleared) {
    return cleared;
  }
  Key key;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE,
                                   nullptr, key.out(), nullptr);
  if (status != ERROR_SUCCESS) return base::fail(platform::os_error_text(static_cast<int>(status)));
  const std::wstring name = platform::windows::to_wide(name_);
  status = RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(command.c_str()),
                          static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return base::fail(platform::os_error_text(static_cast<int>(status)));
  return base::ok();
}

base::Status Autostart::disable() const {
  return delete_value(kRunKey, platform::windows::to_wide(name_));
}

}  // namespace shell
