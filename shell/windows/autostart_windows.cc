// The log-on entry is a value under the current user's Run key, named after the product and
// holding the quoted program path and the launch arguments.
#include <windows.h>

#include "platform/env.h"
#include "platform/os_error.h"
#include "platform/windows/wide.h"
#include "shell/autostart.h"

namespace shell {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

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

}  // namespace

base::Result<bool> Autostart::is_enabled() const {
  Key key;
  LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, key.out());
  if (status == ERROR_FILE_NOT_FOUND) return false;
  if (status != ERROR_SUCCESS) return base::fail(platform::os_error_text(static_cast<int>(status)));
  const std::wstring name = platform::windows::to_wide(name_);
  status = RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr);
  if (status == ERROR_FILE_NOT_FOUND) return false;
  if (status != ERROR_SUCCESS) return base::fail(platform::os_error_text(static_cast<int>(status)));
  return true;
}

base::Status Autostart::enable() const {
  auto program = platform::current_executable();
  if (!program) return base::fail(program.error());
  std::wstring command = quote_argument(program->wstring());
  for (const auto& arg : args_) command += L" " + quote_argument(platform::windows::to_wide(arg));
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
  Key key;
  LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, key.out());
  if (status == ERROR_FILE_NOT_FOUND) return base::ok();
  if (status != ERROR_SUCCESS) return base::fail(platform::os_error_text(static_cast<int>(status)));
  const std::wstring name = platform::windows::to_wide(name_);
  status = RegDeleteValueW(key.get(), name.c_str());
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_SUCCESS) return base::ok();
  return base::fail(platform::os_error_text(static_cast<int>(status)));
}

}  // namespace shell
