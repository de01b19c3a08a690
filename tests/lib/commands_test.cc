/*
 * Checks the small helpers behind the commands and the shape of the command table. The helpers get
 * literal input and are compared with values written out here, except the device id, which
 * expected_id works out a second time from the hash.
 */
#include "src/lib/commands.h"

#include <gtest/gtest.h>

#include <set>

#include "base/sha256.h"
#include "src/lib/app.h"

namespace {

using nortwick::device_id_from_guid;

// Expects text that is already trimmed, as it trims nothing itself. The first 16 bytes of the
// digest give 32 hex digits, cut 8-4-4-4-12.
std::string expected_id(const std::string& trimmed) {
  const auto digest = base::sha256(trimmed + "tamblor-node-kernelx");
  const std::string hex = base::to_hex(digest.data(), 16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

TEST(DeviceId, TrimsUnicodeWhiteSpaceButKeepsCase) {
  EXPECT_EQ(device_id_from_guid("\u00a0\t ABCD-ef \r\n\u3000"), expected_id("ABCD-ef"));
  EXPECT_NE(device_id_from_guid("abcd-ef"), device_id_from_guid("ABCD-ef"));
  // White space inside the value is part of it.
  EXPECT_EQ(device_id_from_guid("a b"), expected_id("a b"));
  const std::string id = device_id_from_guid("x");
  ASSERT_EQ(id.size(), 36u);
  // Each dash moves the rest along by one: 8, then 8+1+4 = 13, 18 and 23.
  for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-');
}

TEST(HostName, FallsBackWhenUnreadableOrNotText) {
  EXPECT_EQ(nortwick::hostname_or_fallback(std::nullopt), "Desktop");
  // The byte 0xff occurs in no valid UTF-8 text, so a name that was read can still be refused.
  EXPECT_EQ(nortwick::hostname_or_fallback(std::string("bad\xff")), "Desktop");
  EXPECT_EQ(nortwick::hostname_or_fallback(std::string("Work-PC")), "Work-PC");
}

TEST(MinimizedArgument, WholeWordOnly) {
  using nortwick::has_minimized_arg;
  EXPECT_TRUE(has_minimized_arg({"/opt/app", "--minimized"}));
  EXPECT_TRUE(has_minimized_arg({"/opt/app", "x", "--minimized", "y"}));
  EXPECT_FALSE(has_minimized_arg({"/opt/app"}));
  EXPECT_FALSE(has_minimized_arg({"/opt/app", "--minimized=true"}));
  EXPECT_FALSE(has_minimized_arg({"/opt/app", "--Minimized"}));
  EXPECT_FALSE(has_minimized_arg({}));
}

TEST(CommandTable, ThirtyEightNamesSixteenInPlace) {
  std::set<std::string_view> names;
  int in_place = 0;
  for (const auto& spec : nortwick::command_table()) {
    names.insert(spec.name);
    if (spec.mode == nortwick::Mode::InPlace) {
      ++in_place;
      EXPECT_NE(spec.in_place, nullptr) << spec.name;
    } else {
      EXPECT_NE(spec.task, nullptr) << spec.name;
    }
  }
  // A name listed twice would shrink the set but not the table.
  EXPECT_EQ(names.size(), 38u);
  EXPECT_EQ(nortwick::command_table().size(), 38u);
  EXPECT_EQ(in_place, 16);
}

}  // namespace
