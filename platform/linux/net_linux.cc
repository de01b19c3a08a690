/*
 * Answers questions about the network through sockets and the system's resolver: whether a
 * loopback port is free, which addresses a name has, whether an address accepts a TCP connection
 * in time, and which prefixes the interfaces have. resolve_tcp yields addresses in the form that
 * tcp_connect_once takes, so a caller can try them in turn. No state or connection is kept between
 * calls.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/address_list.h"
#include "platform/linux/scoped_fd.h"
#include "platform/os_error.h"

namespace platform {

// Finds out by really listening on the IPv4 loopback address. The socket is closed before the
// return, so the answer holds for that moment and reserves nothing.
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
  // listen must not run after a failed bind: on an unbound socket the kernel would pick some other
  // port and the call could succeed.
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                  ::listen(fd, 128) == 0;
  ::close(fd);
  return ok;
}

base::Result<std::vector<SocketAddress>> resolve_tcp(std::string_view host_and_port) {
  const std::optional<ResolverQuery> query = resolver_query(host_and_port);
  if (!query) return base::fail("invalid socket address");
  addrinfo hints{};
  // Asks for IPv4 and IPv6 addresses alike; the stream type below keeps an address from being
  // listed once per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(query->host.c_str(), query->port.c_str(), &hints, &found);
  if (rc != 0) {
    // For EAI_SYSTEM the reason is in errno; the other codes are the resolver's own and have their
    // text in gai_strerror.
    if (rc == EAI_SYSTEM) return base::fail(last_os_error_text());
    return base::fail(std::string(::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  return address_list(found);
}

// Makes one attempt and drops the connection on return, so the caller learns just whether it
// worked.
base::Status tcp_connect_once(const SocketAddress& address, std::chrono::milliseconds timeout) {
  const auto* target = reinterpret_cast<const sockaddr*>(address.bytes.data());
  // Non-blocking, so that connect returns with EINPROGRESS and poll can limit the wait; a blocking
  // connect would follow the kernel's own, much longer time-out.
  ScopedFd fd(::socket(target->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return base::fail(last_os_error_text());
  if (::connect(fd.get(), target, address.length) == 0) return base::ok();
  if (errno != EINPROGRESS) return base::fail(last_os_error_text());

  // A fixed deadline keeps interruptions from extending the wait: 1000 ms interrupted after 300
  // continue with about 700.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than 1 ms counts as over. This also keeps a negative value
    // from poll, which would wait without end.
    if (left.count() <= 0) return base::fail(os_error_text(ETIMEDOUT));
    pollfd waiting{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return base::fail(last_os_error_text());
    }
    if (ready == 0) return base::fail(os_error_text(ETIMEDOUT));
    // Readiness tells only that the attempt has ended; SO_ERROR tells how, with 0 for connected or
    // a code such as ECONNREFUSED.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
      return base::fail(last_os_error_text());
    }
    if (error != 0) return base::fail(os_error_text(error));
    return base::ok();
  }
}

namespace {

// Counts the set bits, which equals the prefix length because the ones of a netmask are
// contiguous: bytes 255, 255, 240, 0 give 8 + 8 + 4 + 0 = 20.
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
  // The list has an entry per address, so one interface can give several prefixes. Loopback is not
  // filtered out.
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Either pointer may be null, for example on an interface without an address, and both are
    // read below.
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr) continue;
    IpPrefix prefix;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
      // The bytes stay in network order and the host bits are kept, so this is the interface's own
      // address; a comparison has to look at the first `length` bits only.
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
