/*
 * Reads, writes and releases the system proxy of the LAN connection and of dial-up or VPN entries,
 * on top of the platform's per-connection options. Reading turns the stored server text into host
 * and port; writing joins them again, sets each connection and then notifies the system. The
 * predicates compare settings already read with a host and port, and release uses one of them to
 * leave alone a proxy that someone else has set since.
 */
#include "proxy_common/system_proxy.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.h"
#include "platform/proxy_store.h"

namespace proxy_common {
namespace {

constexpr std::uint16_t kOffPort = 10808;
constexpr std::string_view kOffHost = "127.0.0.1";
constexpr std::array<std::string_view, 4> kLoopbackHosts = {"::1", "[::1]", "127.0.0.1",
                                                            "localhost"};

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds A to Z only; other bytes must match exactly, so the result doesn't depend on the locale.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// The host and port are still written as the server text when the proxy is off; `enabled = false`
// is what leaves the proxy flag out.
ProxySettings proxy_off_settings() {
  return ProxySettings{
      .host = std::string(kOffHost), .bypass = "", .port = kOffPort, .enabled = false};
}

// Accepts 1 to 65535 with an optional leading plus: "+8080" gives 8080, while "", "0", "80a" and
// "65536" give nothing.
std::optional<std::uint16_t> parse_proxy_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so `value` stays far below the 32-bit limit however long the text
    // is.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Text that doesn't split into host and port is kept whole as the host with port 0, so
// `http=a:1;https=b:2` stays readable but can't pass for an owned proxy. `[::1]:8080` splits at
// its last colon into host `::1` and port 8080.
ProxyServer parse_proxy_server(bool enabled, std::string_view text) {
  if (!enabled) return {};
  const ProxyServer whole{.host = std::string(text), .port = 0};
  if (text.find_first_of(";=") != std::string_view::npos) return whole;
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return whole;
  const auto port = parse_proxy_port(text.substr(colon + 1));
  if (!port) return whole;
  std::string_view host = text.substr(0, colon);
  if (host.empty()) return whole;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return ProxyServer{.host = std::string(host), .port = *port};
}

std::string os_error_message(std::string_view context, std::string_view os_text) {
  return std::string(context) + ": " + std::string(os_text);
}

namespace {

// "读取 Windows 连接代理失败" for the LAN connection; with the entry's name after it for an entry.
std::string context_for(std::string_view context, std::string_view connection) {
  if (connection.empty()) return std::string(context);
  return std::string(context) + " (" + std::string(connection) + ")";
}

base::Status set_connection(const ProxySettings& settings, std::string_view connection) {
  platform::PerConnectionProxy options;
  options.proxy_server = settings.host + ":" + std::to_string(settings.port);
  // The flags are replaced as a whole: only the direct bit, plus the proxy bit when enabled, is
  // written, so other modes set on the connection before are not kept.
  options.flags = platform::kProxyTypeDirect | (settings.enabled ? platform::kProxyTypeProxy : 0);
  options.proxy_bypass = settings.bypass;
  if (auto set = platform::set_per_connection_proxy(options, connection); !set) {
    return base::fail(os_error_message(context_for(kWriteProxyFailed, connection), set.error()));
  }
  return base::ok();
}

// Announces the change first and then asks for a refresh; if the first step fails, the second is
// not tried.
base::Status notify_changed() {
  if (auto changed = platform::notify_proxy_settings_changed(); !changed) {
    return base::fail(os_error_message(kNotifyProxyFailed, changed.error()));
  }
  if (auto refreshed = platform::notify_proxy_refresh(); !refreshed) {
    return base::fail(os_error_message(kNotifyProxyFailed, refreshed.error()));
  }
  return base::ok();
}

}  // namespace

base::Result<ProxySettings> read_system_proxy(std::string_view connection) {
  auto options = platform::query_per_connection_proxy(connection);
  if (!options) {
    return base::fail(os_error_message(context_for(kReadProxyFailed, connection), options.error()));
  }
  const bool enabled = (options->flags & platform::kProxyTypeProxy) != 0;
  // When the proxy is off, host and port come back as "" and 0 even if a server text is stored,
  // while the bypass is still returned.
  ProxyServer server = parse_proxy_server(enabled, base::utf8_lossy(options->proxy_server));
  return ProxySettings{.host = std::move(server.host),
                       .bypass = base::utf8_lossy(options->proxy_bypass),
                       .port = server.port,
                       .enabled = enabled};
}

base::Status write_system_proxy(const ProxySettings& settings,
                                std::span<const std::string> entries) {
  // The LAN connection goes first, then the entries in order. The first failure returns before the
  // notification, and connections written up to then keep their new settings.
  if (auto set = set_connection(settings, {}); !set) return set;
  for (const std::string& entry : entries) {
    if (auto set = set_connection(settings, entry); !set) return set;
  }
  return notify_changed();
}

base::Status write_connection_proxy(const ProxySettings& settings, std::string_view connection) {
  if (auto set = set_connection(settings, connection); !set) return set;
  return notify_changed();
}

// The host must match exactly here, case included, unlike in the ownership test below.
bool proxy_took_effect(const ProxySettings& current, std::string_view host, std::uint16_t port) {
  return current.enabled && current.host == host && current.port == port;
}

bool proxy_owned_by(const ProxySettings& current, std::string_view host, std::uint16_t port) {
  // Port 0 marks a server text that couldn't be split, so it never counts as owned, not even when
  // the caller passes 0.
  return current.enabled && port != 0 && current.port == port &&
         equals_ignoring_ascii_case(current.host, host);
}

// True when the proxy is on, its host is one of the loopback spellings after trimming and
// lower-casing (" LocalHost " matches), and its port is in `ports`. An empty `ports` gives false.
bool proxy_is_local(const ProxySettings& current, std::span<const std::uint16_t> ports) {
  if (!current.enabled) return false;
  std::string host(base::trim_unicode_whitespace(current.host));
  std::transform(host.begin(), host.end(), host.begin(), ascii_lower);
  const bool loopback =
      std::find(kLoopbackHosts.begin(), kLoopbackHosts.end(), host) != kLoopbackHosts.end();
  return loopback && std::find(ports.begin(), ports.end(), current.port) != ports.end();
}

std::vector<std::string> dial_up_connections_or(std::span<const std::string> recorded) {
  auto listed = platform::dial_up_connections();
  // The recorded entries stand in only when listing fails; a successful but empty list is returned
  // as it is.
  if (!listed) return std::vector<std::string>(recorded.begin(), recorded.end());
  return std::move(*listed);
}

base::Status release_system_proxy_if_owned(std::string_view host, std::uint16_t port,
                                           std::span<const std::string> entries) {
  std::optional<std::string> first_error;
  // Only the first error is kept for the result; later ones are dropped, and the loop goes on so
  // that one failing connection doesn't stop the others from being released.
  auto keep = [&](std::string error) {
    if (!first_error) first_error = std::move(error);
  };
  // The LAN connection first (""), then each entry; each is read, and written only when ours.
  std::vector<std::string> connections = {std::string()};
  connections.insert(connections.end(), entries.begin(), entries.end());
  for (const std::string& connection : connections) {
    auto current = read_system_proxy(connection);
    if (!current) {
      keep(current.error());
      continue;
    }
    // A proxy that is off or points elsewhere is not an error; it is left untouched.
    if (!proxy_owned_by(*current, host, port)) continue;
    if (auto off = write_connection_proxy(proxy_off_settings(), connection); !off) {
      keep(off.error());
      continue;
    }
    // Read back after the write, since a successful call alone doesn't show that the proxy is off;
    // if it is still on, that is reported with the entry's name, or without one for the LAN
    // connection.
    auto after = read_system_proxy(connection);
    if (!after) {
      keep(after.error());
    } else if (after->enabled) {
      keep(connection.empty() ? std::string(kProxyStillEnabled)
                              : std::string(kProxyStillEnabled) + " (" + connection + ")");
    }
  }
  if (first_error) return base::fail(*first_error);
  return base::ok();
}

}  // namespace proxy_common
