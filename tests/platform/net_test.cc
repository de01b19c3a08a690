// The address texts of the network seam (a table shared with the Windows build, and the
// system's own routines of this host as a second opinion over many addresses) and its
// loopback parts on this host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "platform/net.h"
#include "tests/platform/ip_text_cases.h"

namespace {

using namespace std::chrono_literals;

TEST(IpText, ReadAndWrittenAsTheTableSays) {
  testing_support::expect_address_texts_read_and_written_alike();
}

TEST(IpText, AgreesWithTheSystemOverManyAddresses) {
  std::mt19937 random(20261217);
  for (int round = 0; round < 20000; ++round) {
    platform::IpAddress address;
    address.v6 = round % 4 != 0;
    // Zero groups are common in real addresses and decide where "::" goes.
    for (std::size_t i = 0; i < (address.v6 ? 16u : 4u); i += 2) {
      const auto value = random();
      const bool zero = value % 3 == 0;
      address.bytes[i] = zero ? 0 : static_cast<std::uint8_t>(value >> 8);
      address.bytes[i + 1] = zero ? 0 : static_cast<std::uint8_t>(value >> 16);
    }
    if (round % 50 == 1) {  // IPv4-mapped
      std::fill_n(address.bytes.begin(), 10, 0);
      address.bytes[10] = address.bytes[11] = 0xff;
    }
    char expected[INET6_ADDRSTRLEN] = {};
    ASSERT_NE(::inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), expected,
                          sizeof expected),
              nullptr);
    const std::string written = platform::format_ip(address);
    ASSERT_EQ(written, expected);
    ASSERT_EQ(platform::parse_ip_literal(written), address) << written;
  }
}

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
