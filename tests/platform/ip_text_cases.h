/*
 * Holds one table of address texts, each with the form it must be written in or a null pointer if
 * it must be refused, and runs it through parse_ip_literal and format_ip. A test on each host
 * calls the one function here.
 */
#pragma once
// The address texts that both hosts read and write alike, shared by the network tests of both.

#include <gtest/gtest.h>

#include "platform/net.h"

namespace testing_support {

inline void expect_address_texts_read_and_written_alike() {
  struct Case {
    const char* text;
    const char* written;  // nullptr: not an address
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"192.0.2.1", "192.0.2.1"},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"256.1.1.1", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {" 1.2.3.4", nullptr},
      {"1..2.3", nullptr},
      {"1.2.3.", nullptr},
      {"0x1.2.3.4", nullptr},
      {"10.0.0.1:80", nullptr},
      {"", nullptr},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:db8:0:0::1", "2001:db8::1"},
      {"2001:DB8::0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"fe80::", "fe80::"},
      {"::ffff:203.0.113.9", "::ffff:203.0.113.9"},
      {"::ffff:cb00:7109", "::ffff:203.0.113.9"},
      {"::1.2.3.4", "::1.2.3.4"},
      {"::2", "::2"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1::2:3:4:5:6:7:8", nullptr},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
      {"1:::2", nullptr},
      {"1::2::3", nullptr},
      {":1::2", nullptr},
      {"1::2:", nullptr},
      {"12345::", nullptr},
      {"::g", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%1", nullptr},
      {"::1.2.3", nullptr},
      {"1.2.3.4::", nullptr},
  };
  for (const Case& c : cases) {
    auto address = platform::parse_ip_literal(c.text);
    if (c.written == nullptr) {
      EXPECT_FALSE(address) << c.text;
      continue;
    }
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(platform::format_ip(*address), c.written) << c.text;
    // Reading the written form must give the same address again, so shortening loses nothing.
    EXPECT_EQ(platform::parse_ip_literal(c.written), address) << c.written;
  }
  // A NUL inside the text would end it early for a C parser.
  EXPECT_FALSE(platform::parse_ip_literal(std::string_view("127.0.0.1\0junk", 14)));
}

}  // namespace testing_support
