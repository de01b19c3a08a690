#pragma once
// How both backends turn a "host:port" text into the address list of resolve_tcp(): the same
// query to the system's resolver, and its answer copied out in the resolver's order.

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"

namespace platform {

struct ResolverQuery {
  std::string host;  // without the brackets of "[v6]:port"
  std::string port;
};

// Nothing for a text without a port separator, or with a NUL inside (the resolver would read
// "127.0.0.1\0.evil" as 127.0.0.1).
std::optional<ResolverQuery> resolver_query(std::string_view host_and_port);

// The entries of the resolver's list from `first` on; an entry too large for a SocketAddress
// is left out. `AddressInfo` is the system's addrinfo record.
template <typename AddressInfo>
std::vector<SocketAddress> address_list(const AddressInfo* first) {
  std::vector<SocketAddress> addresses;
  for (const AddressInfo* entry = first; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(SocketAddress::bytes)) continue;
    SocketAddress address;
    std::memcpy(address.bytes.data(), entry->ai_addr, entry->ai_addrlen);
    address.length = static_cast<std::uint32_t>(entry->ai_addrlen);
    addresses.push_back(address);
  }
  return addresses;
}

}  // namespace platform
