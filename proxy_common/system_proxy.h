#pragma once
// The system proxy as both programs see it: reading, writing, the proxy-server parser, the
// value that turns the proxy off, and the three ways of comparing a proxy with a target. The
// proxy lives on the default (LAN) connection and, apart from it, on every dial-up and VPN
// entry, which the system uses instead while it is the link: what is set is set on each.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace proxy_common {

// Written whenever this system turns the proxy on.
inline constexpr std::string_view kProxyBypassList =
    "localhost;127.*;192.168.*;10.*;172.16.*;<local>";

inline constexpr std::string_view kReadProxyFailed = "读取 Windows 连接代理失败";
inline constexpr std::string_view kWriteProxyFailed = "设置 Windows 连接代理失败";
inline constexpr std::string_view kNotifyProxyFailed = "通知 Windows 代理设置变更失败";
inline constexpr std::string_view kProxyStillEnabled = "系统代理仍处于启用状态";

struct ProxySettings {
  std::string host;
  std::string bypass;
  std::uint16_t port = 0;
  bool enabled = false;
};

// The value written to turn the proxy off.
ProxySettings proxy_off_settings();

struct ProxyServer {
  std::string host;
  std::uint16_t port = 0;
};

// Host and port of a proxy-server text; never fails (an unusable text is all host, port 0).
ProxyServer parse_proxy_server(bool enabled, std::string_view text);

// A port text as the proxy-server parser takes it: an optional single "+", then digits only,
// value 1 to 65535.
std::optional<std::uint16_t> parse_proxy_port(std::string_view text);

// "<context>: <os text>".
std::string os_error_message(std::string_view context, std::string_view os_text);

// `connection` names a dial-up or VPN entry; empty is the LAN connection. An entry's errors
// name it after the context.
base::Result<ProxySettings> read_system_proxy(std::string_view connection = {});

// Writes `settings` to the LAN connection and then to each of `entries`, stopping at the first
// that fails, and then tells running programs once.
base::Status write_system_proxy(const ProxySettings& settings,
                                std::span<const std::string> entries = {});

// Writes `settings` to that one connection and tells running programs.
base::Status write_connection_proxy(const ProxySettings& settings, std::string_view connection);

// The dial-up and VPN entries the system lists now; `recorded` (what a lease noted when it was
// written) when they cannot be listed.
std::vector<std::string> dial_up_connections_or(std::span<const std::string> recorded);

// The read-back after a set: on, same host byte for byte, same port.
bool proxy_took_effect(const ProxySettings& current, std::string_view host, std::uint16_t port);

// The proxy still points at the leased host and port: on, a non-zero port equal to the
// current one, and the same host ignoring ASCII letter case.
bool proxy_owned_by(const ProxySettings& current, std::string_view host, std::uint16_t port);

// A proxy on a loopback name at one of `ports`: what a crashed run of this client leaves.
bool proxy_is_local(const ProxySettings& current, std::span<const std::uint16_t> ports);

// Turns the proxy off on the LAN connection and on each of `entries` where it still points at
// `host`:`port`, and leaves any other proxy alone. Every connection is tried; the first
// failure is the answer.
base::Status release_system_proxy_if_owned(std::string_view host, std::uint16_t port,
                                           std::span<const std::string> entries = {});

}  // namespace proxy_common
