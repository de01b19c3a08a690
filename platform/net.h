#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

// True when a TCP listener can be bound on 127.0.0.1 at `port` right now. The listener is
// closed again at once; port 0 lets the system pick one and so always succeeds when any
// port is free. Any bind or listen error counts as taken.
bool can_listen_on_loopback(std::uint16_t port);

// One socket address as the system resolver gave it.
struct SocketAddress {
  std::array<unsigned char, 128> bytes{};
  std::uint32_t length = 0;
};

// The addresses of "host:port" (an IP literal, "[v6]:port" or a name) in the resolver's order.
// Fails with the resolver's text.
base::Result<std::vector<SocketAddress>> resolve_tcp(std::string_view host_and_port);

// Opens a TCP connection to `address` within `timeout` and closes it again at once. Fails with
// the system's text (a time-out reads as one).
base::Status tcp_connect_once(const SocketAddress& address, std::chrono::milliseconds timeout);

// True when something on this machine accepts a TCP connection at `host`:`port` within
// `timeout` (each address of the host tried in turn, the connection closed again at once).
// Meant for loopback hosts: a refused or timed-out connect, or a host that does not resolve,
// answers false.
bool local_port_accepts(std::string_view host, std::uint16_t port,
                        std::chrono::milliseconds timeout);
// An IPv4 or IPv6 address; an IPv4 address uses the first four bytes.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct IpPrefix {
  IpAddress address;
  unsigned length = 0;  // in bits
};

// One address literal, dotted IPv4 or IPv6, nothing else (no port, zone, brackets or blanks).
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// The usual text form (IPv6 compressed).
std::string format_ip(const IpAddress& address);

// The prefixes of the networks this computer is attached to, one per configured interface
// address.
base::Result<std::vector<IpPrefix>> on_link_prefixes();

}  // namespace platform
