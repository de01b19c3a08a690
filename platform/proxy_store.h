#pragma once
// The per-connection proxy options, as the system stores them: the raw flags, the proxy-server
// text and the bypass text, for the default (LAN) connection and for each dial-up and VPN
// entry of the system's phone books, which keeps options of its own and uses them instead
// while it is the link. Both the client and the guard read and write them; every error is the
// operating system's text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

inline constexpr std::uint32_t kProxyTypeDirect = 1;
inline constexpr std::uint32_t kProxyTypeProxy = 2;

struct PerConnectionProxy {
  std::uint32_t flags = kProxyTypeDirect;
  std::string proxy_server;  // UTF-8
  std::string proxy_bypass;  // UTF-8
};

// `connection` names a dial-up or VPN entry; empty is the LAN connection.
base::Result<PerConnectionProxy> query_per_connection_proxy(std::string_view connection = {});
base::Status set_per_connection_proxy(const PerConnectionProxy& options,
                                      std::string_view connection = {});

// The names of the dial-up and VPN entries (PPPoE, mobile broadband and the like included) of
// every phone book, in the system's order.
base::Result<std::vector<std::string>> dial_up_connections();

// The two notifications that make running programs pick the new settings up.
base::Status notify_proxy_settings_changed();
base::Status notify_proxy_refresh();

}  // namespace platform
