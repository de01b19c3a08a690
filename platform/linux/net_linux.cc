#include "platform/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/os_error.h"

namespace platform {

bool can_listen_on_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Linux keeps a closed listener's port in TIME_WAIT; address reuse lets such a port count
  // as free, as it does for the other platform's default bind. A live listener still blocks.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                  ::listen(fd, 128) == 0;
  ::close(fd);
  return ok;
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  const std::string copy(text);
  if (copy.size() != text.size()) return std::nullopt;  // an embedded NUL
  IpAddress address;
  if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) return address;
  address.v6 = true;
  if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string format_ip(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
  return text;
}

namespace {

unsigned prefix_length(const std::uint8_t* mask, std::size_t size) {
  unsigned bits = 0;
  for (std::size_t i = 0; i < size; ++i) bits += static_cast<unsigned>(__builtin_popcount(mask[i]));
  return bits;
}

}  // namespace

base::Result<std::vector<IpPrefix>> on_link_prefixes() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::fail(last_os_error_text());
  std::vector<IpPrefix> prefixes;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr) continue;
    IpPrefix prefix;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
      std::memcpy(prefix.address.bytes.data(), &address->sin_addr, 4);
      prefix.length = prefix_length(reinterpret_cast<const std::uint8_t*>(&mask->sin_addr), 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
      prefix.address.v6 = true;
      std::memcpy(prefix.address.bytes.data(), &address->sin6_addr, 16);
      prefix.length = prefix_length(reinterpret_cast<const std::uint8_t*>(&mask->sin6_addr), 16);
    } else {
      continue;
    }
    prefixes.push_back(prefix);
  }
  ::freeifaddrs(list);
  return prefixes;
}

}  // namespace platform
