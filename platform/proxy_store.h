#pragma once
// The per-connection proxy options of the default connection, as the system stores them:
// the raw flags, the proxy-server text and the bypass text. Both the client and the guard
// read and write them; every error is the operating system's text.

#include <cstdint>
#include <string>

#include "base/result.h"

namespace platform {

inline constexpr std::uint32_t kProxyTypeDirect = 1;
inline constexpr std::uint32_t kProxyTypeProxy = 2;

struct PerConnectionProxy {
  std::uint32_t flags = kProxyTypeDirect;
  std::string proxy_server;  // UTF-8
  std::string proxy_bypass;  // UTF-8
};

base::Result<PerConnectionProxy> query_per_connection_proxy();
base::Status set_per_connection_proxy(const PerConnectionProxy& options);

// The two notifications that make running programs pick the new settings up.
base::Status notify_proxy_settings_changed();
base::Status notify_proxy_refresh();

}  // namespace platform
