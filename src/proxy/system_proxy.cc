/*
 * Turns the system proxy on, turns it off and reports it, connection by connection, with an empty
 * name standing for the LAN connection. Turning it on writes first and then reads every connection
 * back, while the two clearing calls read first and write only when the proxy found is a loopback
 * one. No state is kept here between calls: each answer comes from the settings as read at that
 * moment. Failures come back as text for the caller.
 */
#include "src/proxy/system_proxy.h"

#include "base/logger.h"
#include "base/text.h"
#include "platform/net.h"
#include "proxy_common/system_proxy.h"

namespace proxy {

using base::json::Value;

namespace {
// Long enough for a loaded machine to accept on loopback; a port nobody holds refuses at once.
constexpr std::chrono::milliseconds kListenerCheckTimeout{1000};
}  // namespace

Value to_json(const SystemProxyInfo& info) {
  return Value(base::json::Object{
      {"enable", Value(info.enable)}, {"host", Value(info.host)}, {"port", Value(info.port)}});
}

// Nothing is rolled back when a check after the write fails. set_system_proxy_guarded writes the
// lease with host, port and entries before calling this, so a later release still knows what to
// undo.
base::Status set_system_proxy(std::string_view host, std::uint16_t port,
                              std::span<const std::string> entries) {
  const proxy_common::ProxySettings wanted{.host = std::string(host),
                                           .bypass = std::string(proxy_common::kProxyBypassList),
                                           .port = port,
                                           .enabled = true};
  if (auto written = proxy_common::write_system_proxy(wanted, entries); !written) {
    return base::fail(std::string(kSetProxyFailed) + written.error());
  }
  // The LAN connection first, then each entry: the change took only where every one reads it.
  std::vector<std::string> connections = {std::string()};
  connections.insert(connections.end(), entries.begin(), entries.end());
  for (const std::string& connection : connections) {
    auto current = proxy_common::read_system_proxy(connection);
    if (!current) return base::fail(current.error());
    const std::string which = connection.empty() ? "" : " connection=" + connection;
    base::log::info(base::log::kTargetProxy,
                    "[system-proxy]" + which + " enabled=" +
                        std::string(current->enabled ? "true" : "false") +
                        " target=" + current->host + ":" + std::to_string(current->port));
    // The first connection that does not match ends the check, and those after it are not read.
    // The message names a dial-up or VPN entry in brackets; for the LAN connection it stands
    // alone.
    if (!proxy_common::proxy_took_effect(*current, host, port)) {
      return base::fail(connection.empty() ? std::string(kProxyNotEffective)
                                           : std::string(kProxyNotEffective) + " (" + connection +
                                                 ")");
    }
  }
  return base::ok();
}

base::Result<bool> clear_system_proxy_if_local(std::span<const std::uint16_t> ports) {
  std::vector<std::string> connections = {std::string()};
  for (std::string& entry : proxy_common::dial_up_connections_or({})) {
    connections.push_back(std::move(entry));
  }
  bool cleared = false;
  for (const std::string& connection : connections) {
    auto current = proxy_common::read_system_proxy(connection);
    // One unreadable connection ends the pass: those after it are not looked at, and any already
    // turned off stay off although the caller gets an error instead of true.
    if (!current) return base::fail(std::string(kReadProxyStatusFailed) + current.error());
    if (!proxy_common::proxy_is_local(*current, ports)) continue;
    auto off =
        proxy_common::write_connection_proxy(proxy_common::proxy_off_settings(), connection);
    if (!off) return base::fail(std::string(kClearProxyFailed) + off.error());
    base::log::info(base::log::kTargetProxy,
                    connection.empty() ? std::string("[system-proxy] disabled")
                                       : "[system-proxy] connection=" + connection + " disabled");
    cleared = true;
  }
  return cleared;
}

base::Result<bool> clear_system_proxy_if_unserved_local() {
  auto current = proxy_common::read_system_proxy();
  if (!current) return base::fail(std::string(kReadProxyStatusFailed) + current.error());
  // Passing the proxy's own port as the list makes the port test match by itself, so only the host
  // decides whether it is local.
  const std::uint16_t its_port[] = {current->port};
  if (!proxy_common::proxy_is_local(*current, its_port)) return false;
  const std::string host(base::trim_unicode_whitespace(current->host));
  // This can hold the caller, and the owner lock with it, for up to a second.
  if (platform::local_port_accepts(host, current->port, kListenerCheckTimeout)) return false;
  if (auto off = proxy_common::write_system_proxy(proxy_common::proxy_off_settings()); !off) {
    return base::fail(std::string(kClearProxyFailed) + off.error());
  }
  base::log::info(base::log::kTargetProxy, "[system-proxy] disabled");
  return true;
}

base::Result<SystemProxyInfo> get_system_proxy_info() {
  auto current = proxy_common::read_system_proxy();
  if (!current) return base::fail(std::string(kReadProxyStatusFailed) + current.error());
  SystemProxyInfo info{.enable = current->enabled, .host = current->host, .port = current->port};
  for (const std::string& entry : proxy_common::dial_up_connections_or({})) {
    // An entry that cannot be read says nothing about whose proxy is set.
    auto other = proxy_common::read_system_proxy(entry);
    if (!other) continue;
    // The first entry that differs wins. Host and port count even when both proxies are off, and
    // an entry with its proxy off hides a LAN proxy that is on, so enable is then false.
    if (other->enabled != info.enable || other->host != info.host || other->port != info.port) {
      return SystemProxyInfo{.enable = other->enabled, .host = other->host, .port = other->port};
    }
  }
  return info;
}

// Looks at no dial-up or VPN entry, so it can differ from the enable field of
// get_system_proxy_info.
base::Result<bool> is_system_proxy_enabled() {
  auto current = proxy_common::read_system_proxy();
  if (!current) return base::fail(std::string(kReadProxyStatusFailed) + current.error());
  return current->enabled;
}

}  // namespace proxy
