// The parts of the network seam that every backend shares.
#include "platform/net.h"
#include "platform/address_list.h"

namespace platform {

std::optional<ResolverQuery> resolver_query(std::string_view host_and_port) {
  const std::size_t colon = host_and_port.rfind(':');
  if (colon == std::string_view::npos || host_and_port.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  ResolverQuery query{std::string(host_and_port.substr(0, colon)),
                      std::string(host_and_port.substr(colon + 1))};
  if (query.host.size() >= 2 && query.host.front() == '[' && query.host.back() == ']') {
    query.host = query.host.substr(1, query.host.size() - 2);
  }
  return query;
}

bool local_port_accepts(std::string_view host, std::uint16_t port,
                        std::chrono::milliseconds timeout) {
  const bool v6_literal = host.find(':') != std::string_view::npos && !host.starts_with('[');
  const std::string target =
      (v6_literal ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
  auto addresses = resolve_tcp(target);
  if (!addresses) return false;
  for (const SocketAddress& address : *addresses) {
    if (tcp_connect_once(address, timeout)) return true;
  }
  return false;
}

}  // namespace platform
