/*
 * Answers four network questions through Winsock and the IP helper: whether a loopback port can be
 * listened on, what a host and port resolve to, whether one address accepts a TCP connection in
 * time, and which prefixes are on-link. The three that use sockets or the resolver first pass
 * through winsock_ready(). An address from resolve_tcp() can go to tcp_connect_once(), which tries
 * it and closes the connection again.
 */
#include "platform/net.h"

// Winsock's headers must come before the rest of the system's.
#include <winsock2.h>
// clang-format off
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on

#include <cstring>
#include <memory>
#include <mutex>

#include "platform/address_list.h"
#include "platform/os_error.h"

namespace platform {
namespace {

// Winsock is started once for the life of the process.
bool winsock_ready() {
  // The static's initialiser runs once even when threads race here; a failed start is remembered
  // too and not tried again.
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

bool can_listen_on_loopback(std::uint16_t port) {
  if (!winsock_ready()) return false;
  SOCKET socket =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The answer holds only for this moment, as the socket is closed again below. Port 0 lets the
  // system pick a free port.
  const bool ok =
      ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(socket, SOMAXCONN) == 0;
  closesocket(socket);
  return ok;
}

base::Result<std::vector<SocketAddress>> resolve_tcp(std::string_view host_and_port) {
  if (!winsock_ready()) return base::fail(os_error_text(WSANOTINITIALISED));
  const std::optional<ResolverQuery> query = resolver_query(host_and_port);
  if (!query) return base::fail("invalid socket address");
  addrinfo hints{};
  // Asks for IPv4 and IPv6 alike; fixing the socket type avoids a repeated entry for each type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // getaddrinfo returns its error directly, and on Windows it is a Winsock code that
  // os_error_text() can look up.
  if (const int rc = ::getaddrinfo(query->host.c_str(), query->port.c_str(), &hints, &found);
      rc != 0) {
    return base::fail(os_error_text(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  return address_list(found);
}

base::Status tcp_connect_once(const SocketAddress& address, std::chrono::milliseconds timeout) {
  if (!winsock_ready()) return base::fail(os_error_text(WSANOTINITIALISED));
  const auto* target = reinterpret_cast<const sockaddr*>(address.bytes.data());
  SOCKET socket =
      WSASocketW(target->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return base::fail(os_error_text(WSAGetLastError()));
  // Closes the socket on every return below, success included: only the outcome of the connection
  // is reported.
  std::unique_ptr<void, void (*)(void*)> owner(reinterpret_cast<void*>(socket), [](void* s) {
    closesocket(reinterpret_cast<SOCKET>(s));
  });
  // A blocking connect would ignore the timeout; in this mode it returns at once and select() does
  // the waiting.
  u_long non_blocking = 1;
  ioctlsocket(socket, FIONBIO, &non_blocking);
  if (::connect(socket, target, static_cast<int>(address.length)) == 0) return base::ok();
  if (WSAGetLastError() != WSAEWOULDBLOCK) return base::fail(os_error_text(WSAGetLastError()));
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  // Winsock reports a failed connect in the exception set, not the writable one; without it a
  // refusal would look like a time-out.
  FD_SET(socket, &failed);
  timeval limit{};
  // Whole seconds and the rest in microseconds: 2500 ms becomes 2 s and 500000 us.
  limit.tv_sec = static_cast<long>(timeout.count() / 1000);
  limit.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
  const int ready = ::select(0, nullptr, &writable, &failed, &limit);
  if (ready == SOCKET_ERROR) return base::fail(os_error_text(WSAGetLastError()));
  if (ready == 0) return base::fail(os_error_text(WSAETIMEDOUT));
  int error = 0;
  int size = sizeof error;
  // select() only says that the attempt has ended; SO_ERROR tells how.
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
    return base::fail(os_error_text(WSAGetLastError()));
  }
  if (error != 0) return base::fail(os_error_text(error));
  if (!FD_ISSET(socket, &writable)) return base::fail(os_error_text(WSAECONNREFUSED));
  return base::ok();
}

base::Result<std::vector<IpPrefix>> on_link_prefixes() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The call writes the size it needs into `size`, so the next round has a larger buffer. Adapters
  // can appear in between, hence several tries, but at most four.
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // No addresses at all is an empty list, not an error.
  if (result == ERROR_NO_DATA) return std::vector<IpPrefix>();
  if (result != ERROR_SUCCESS) return base::fail(os_error_text(static_cast<int>(result)));
  std::vector<IpPrefix> prefixes;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const sockaddr* raw = unicast->Address.lpSockaddr;
      IpPrefix prefix;
      if (raw->sa_family == AF_INET) {
        std::memcpy(prefix.address.bytes.data(),
                    &reinterpret_cast<const sockaddr_in*>(raw)->sin_addr, 4);
      } else if (raw->sa_family == AF_INET6) {
        prefix.address.v6 = true;
        std::memcpy(prefix.address.bytes.data(),
                    &reinterpret_cast<const sockaddr_in6*>(raw)->sin6_addr, 16);
      } else {
        continue;
      }
      prefix.length = unicast->OnLinkPrefixLength;
      prefixes.push_back(prefix);
    }
  }
  return prefixes;
}

}  // namespace platform
