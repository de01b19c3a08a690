// The loopback parts of the network seam on this host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/net.h"

namespace {

using namespace std::chrono_literals;

TEST(LocalPortAccepts, OnlyWhileSomethingListensThere) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::uint16_t port = ntohs(address.sin_port);

  // Bound but not listening yet: a core in that state is not up.
  EXPECT_FALSE(platform::local_port_accepts("127.0.0.1", port, 500ms));
  ASSERT_EQ(::listen(listener, 4), 0);
  EXPECT_TRUE(platform::local_port_accepts("127.0.0.1", port, 500ms));
  EXPECT_TRUE(platform::local_port_accepts("localhost", port, 500ms));
  // Another loopback address than the one listened on, and names that do not resolve.
  EXPECT_FALSE(platform::local_port_accepts("::1", port, 500ms));
  EXPECT_FALSE(platform::local_port_accepts("[::1]", port, 500ms));
  EXPECT_FALSE(platform::local_port_accepts("no-such-host.invalid", port, 500ms));
  ::close(listener);
  EXPECT_FALSE(platform::local_port_accepts("127.0.0.1", port, 500ms));
}

}  // namespace
