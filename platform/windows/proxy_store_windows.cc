/*
 * Reads and writes the WinINet proxy options of one connection, lists the phone-book entries a
 * caller can name as that connection, and announces changes. Reading and writing build the same
 * three-slot option list; the system fills it in one case, the caller's settings in the other. A
 * write doesn't announce itself, so a caller can write several connections and then call the two
 * notify functions once. Each failure comes back as the system's error text.
 */
#include "platform/proxy_store.h"

#include <windows.h>
#include <ras.h>
#include <raserror.h>
#include <wininet.h>

#include <vector>

#include "platform/os_error.h"
#include "platform/windows/wide.h"

// The per-connection options through WinINet, with no internet handle: flags, proxy server and
// bypass, in that order, of the default (LAN) connection (no connection name) or of a dial-up
// or VPN entry (its phone-book name). The entries come from the RAS phone books.

namespace platform {
namespace {

constexpr DWORD kOptionCount = 3;

// The texts the system hands back are its own allocations.
std::string take_text(wchar_t* text) {
  // An option with no text set may come back null; it reads as an empty string, and there is
  // nothing to free.
  if (text == nullptr) return std::string();
  std::string value = windows::from_wide(text);
  GlobalFree(text);
  return value;
}

}  // namespace

base::Result<PerConnectionProxy> query_per_connection_proxy(std::string_view connection) {
  std::wstring name = windows::to_wide(connection);
  INTERNET_PER_CONN_OPTIONW options[kOptionCount] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof(list);
  // The list only points into `name` and `options`, so both must stay alive until the call
  // returns.
  list.pszConnection = connection.empty() ? nullptr : name.data();
  list.dwOptionCount = kOptionCount;
  list.pOptions = options;
  DWORD size = sizeof(list);
  if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
    return base::fail(last_os_error_text());
  }
  PerConnectionProxy result;
  result.flags = options[0].Value.dwValue;
  // The results are read by position, so these indexes must match the order in which the options
  // were requested above.
  result.proxy_server = take_text(options[1].Value.pszValue);
  result.proxy_bypass = take_text(options[2].Value.pszValue);
  return result;
}

base::Status set_per_connection_proxy(const PerConnectionProxy& settings,
                                      std::string_view connection) {
  std::wstring name = windows::to_wide(connection);
  std::wstring server = windows::to_wide(settings.proxy_server);
  std::wstring bypass = windows::to_wide(settings.proxy_bypass);
  INTERNET_PER_CONN_OPTIONW options[kOptionCount] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[0].Value.dwValue = settings.flags;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[1].Value.pszValue = server.data();
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  // An empty bypass goes in as a pointer to empty text, not as null, and all three options are
  // written on each call.
  options[2].Value.pszValue = bypass.data();
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof(list);
  list.pszConnection = connection.empty() ? nullptr : name.data();
  list.dwOptionCount = kOptionCount;
  list.pOptions = options;
  if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list))) {
    return base::fail(last_os_error_text());
  }
  return base::ok();
}

base::Result<std::vector<std::string>> dial_up_connections() {
  // Every phone book (the user's and the machine's) when none is named.
  std::vector<RASENTRYNAMEW> entries(1);
  // RAS reads the structure size from the first entry to learn which version the caller was built
  // with, so it must be set before the call.
  entries[0].dwSize = sizeof(RASENTRYNAMEW);
  DWORD bytes = sizeof(RASENTRYNAMEW);
  DWORD count = 0;
  DWORD result = RasEnumEntriesW(nullptr, nullptr, entries.data(), &bytes, &count);
  if (result == ERROR_BUFFER_TOO_SMALL) {
    entries.clear();
    // `bytes` now holds the size needed: room for 3 entries gives 3 + 1 = 4 slots, the spare one
    // covering an entry added between the two calls.
    entries.resize(bytes / sizeof(RASENTRYNAMEW) + 1);
    for (auto& entry : entries) entry.dwSize = sizeof(RASENTRYNAMEW);
    bytes = static_cast<DWORD>(entries.size() * sizeof(RASENTRYNAMEW));
    result = RasEnumEntriesW(nullptr, nullptr, entries.data(), &bytes, &count);
  }
  if (result != ERROR_SUCCESS) return base::fail(os_error_text(static_cast<int>(result)));
  std::vector<std::string> names;
  // `count` comes from the system; the second bound keeps the loop inside the vector.
  for (DWORD i = 0; i < count && i < entries.size(); ++i) {
    names.push_back(windows::from_wide(entries[i].szEntryName));
  }
  return names;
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
