#include "platform/system_info.h"

#include <windows.h>

#include "platform/os_error.h"
#include "platform/windows/wide.h"

namespace platform {

base::Result<std::string> machine_guid() {
  // The 64-bit view: a 32-bit program would otherwise read a redirected key.
  HKEY key = nullptr;
  const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                                       KEY_READ | KEY_WOW64_64KEY, &key);
  if (opened != ERROR_SUCCESS) return base::fail(os_error_text(opened));
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS read = RegQueryValueExW(key, L"MachineGuid", nullptr, &type, nullptr, &size);
  std::wstring value;
  if (read == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    value.resize(size / sizeof(wchar_t) + 1);
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    read = RegQueryValueExW(key, L"MachineGuid", nullptr, &type,
                            reinterpret_cast<BYTE*>(value.data()), &size);
    value.resize(size / sizeof(wchar_t));
  } else if (read == ERROR_SUCCESS) {
    read = ERROR_INVALID_DATA;
  }
  RegCloseKey(key);
  if (read != ERROR_SUCCESS) return base::fail(os_error_text(read));
  // The stored text ends with its terminating NUL, which is not part of the value.
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  const std::u16string_view units(reinterpret_cast<const char16_t*>(value.data()), value.size());
  const std::string text = base::utf16_to_wtf8(units);
  if (!base::is_valid_utf8(text)) return base::fail("MachineGuid is not valid Unicode");
  return text;
}

std::optional<std::string> physical_dns_hostname() {
  DWORD length = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &length);
  if (length == 0) return std::nullopt;
  std::wstring name(length, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &length)) {
    return std::nullopt;
  }
  name.resize(length);
  // A name with an unpaired surrogate is no text.
  const std::string text = base::utf16_to_wtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(name.data()), name.size()));
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

unsigned long current_process_id() {
  return GetCurrentProcessId();
}

}  // namespace platform
