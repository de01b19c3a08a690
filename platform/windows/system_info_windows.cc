#include "platform/system_info.h"

#include <windows.h>
#include <wtsapi32.h>

#include <memory>
#include <vector>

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

namespace {

struct AccountName {
  std::wstring user;
  std::wstring domain;
};

// The user and domain signed in to the desktop session `session`; nothing when the system does
// not say (no one signed in, or the query is not served).
std::optional<AccountName> session_account(DWORD session) {
  auto query = [session](WTS_INFO_CLASS what) -> std::optional<std::wstring> {
    LPWSTR text = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, what, &text, &bytes)) {
      return std::nullopt;
    }
    std::wstring value = text != nullptr ? text : L"";
    WTSFreeMemory(text);
    return value;
  };
  auto user = query(WTSUserName);
  if (!user || user->empty()) return std::nullopt;
  return AccountName{*user, query(WTSDomainName).value_or(L"")};
}

// The account of this process's own token.
std::optional<AccountName> own_account() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  const bool read =
      size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!read) return std::nullopt;
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  wchar_t user[256] = {};
  wchar_t domain[256] = {};
  DWORD user_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, user, &user_size, domain, &domain_size, &use)) {
    return std::nullopt;
  }
  return AccountName{user, domain};
}

bool same_name(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

bool runs_as_desktop_user() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return true;
  const auto desktop = session_account(session);
  const auto own = own_account();
  if (!desktop || !own) return true;
  if (!same_name(desktop->user, own->user)) return false;
  // A domain that either side does not name cannot tell the two apart.
  return desktop->domain.empty() || own->domain.empty() || same_name(desktop->domain, own->domain);
}

}  // namespace platform
