#include "platform/proxy_store.h"

#include <windows.h>
#include <wininet.h>

#include "platform/os_error.h"
#include "platform/windows/wide.h"

// The per-connection options of the default (LAN) connection through WinINet, with no
// internet handle: flags, proxy server and bypass, in that order.

namespace platform {
namespace {

constexpr DWORD kOptionCount = 3;

// The texts the system hands back are its own allocations.
std::string take_text(wchar_t* text) {
  if (text == nullptr) return std::string();
  std::string value = windows::from_wide(text);
  GlobalFree(text);
  return value;
}

}  // namespace

base::Result<PerConnectionProxy> query_per_connection_proxy() {
  INTERNET_PER_CONN_OPTIONW options[kOptionCount] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof(list);
  list.pszConnection = nullptr;
  list.dwOptionCount = kOptionCount;
  list.pOptions = options;
  DWORD size = sizeof(list);
  if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
    return base::fail(last_os_error_text());
  }
  PerConnectionProxy result;
  result.flags = options[0].Value.dwValue;
  result.proxy_server = take_text(options[1].Value.pszValue);
  result.proxy_bypass = take_text(options[2].Value.pszValue);
  return result;
}

base::Status set_per_connection_proxy(const PerConnectionProxy& settings) {
  std::wstring server = windows::to_wide(settings.proxy_server);
  std::wstring bypass = windows::to_wide(settings.proxy_bypass);
  INTERNET_PER_CONN_OPTIONW options[kOptionCount] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[0].Value.dwValue = settings.flags;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[1].Value.pszValue = server.data();
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[2].Value.pszValue = bypass.data();
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof(list);
  list.pszConnection = nullptr;
  list.dwOptionCount = kOptionCount;
  list.pOptions = options;
  if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list))) {
    return base::fail(last_os_error_text());
  }
  return base::ok();
}

base::Status notify_proxy_settings_changed() {
  if (!InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0)) {
    return base::fail(last_os_error_text());
  }
  return base::ok();
}

base::Status notify_proxy_refresh() {
  if (!InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0)) {
    return base::fail(last_os_error_text());
  }
  return base::ok();
}

}  // namespace platform
