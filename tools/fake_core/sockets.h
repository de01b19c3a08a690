#pragma once
// The handful of socket calls the fake core makes, on either host: the core it stands in for
// runs on Windows, and the Windows build's tests run this stand-in there (under wine) too.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>

namespace fake_core {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;

inline bool start_sockets() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
// Never inherited by a child.
inline Socket open_socket(int family) {
  return WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}
inline Socket accept_client(Socket listener) {
  return ::accept(listener, nullptr, nullptr);
}
inline void close_socket(Socket socket) {
  ::closesocket(socket);
}
inline void shutdown_send(Socket socket) {
  ::shutdown(socket, SD_SEND);
}
inline long send_some(Socket socket, const char* bytes, std::size_t size) {
  return ::send(socket, bytes, static_cast<int>(size), 0);
}
inline long receive_some(Socket socket, char* into, std::size_t size) {
  return ::recv(socket, into, static_cast<int>(size), 0);
}
// Windows lets a second listener take a port in use when this is set; there a closed
// listener's port is free again anyway.
inline void allow_address_reuse(Socket) {}
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;

inline bool start_sockets() {
  return true;
}
inline Socket open_socket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
inline Socket accept_client(Socket listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}
inline void close_socket(Socket socket) {
  ::close(socket);
}
inline void shutdown_send(Socket socket) {
  ::shutdown(socket, SHUT_WR);
}
// A peer that has gone away is an error here, never a signal that ends the core.
inline long send_some(Socket socket, const char* bytes, std::size_t size) {
  return ::send(socket, bytes, size, MSG_NOSIGNAL);
}
inline long receive_some(Socket socket, char* into, std::size_t size) {
  return ::recv(socket, into, size, 0);
}
// A closed listener's port stays in TIME_WAIT here; the core binds it again at once.
inline void allow_address_reuse(Socket socket) {
  const int one = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}
#endif

}  // namespace fake_core
