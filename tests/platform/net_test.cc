// The address texts of the network seam: a table shared with the Windows build, and the
// system's own routines of this host as a second opinion over many addresses.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <random>

#include "platform/net.h"
#include "tests/platform/ip_text_cases.h"

namespace {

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

}  // namespace
