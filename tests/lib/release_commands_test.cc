// The update endpoints derived from the API bases.
#include "src/lib/release_commands.h"

#include <gtest/gtest.h>

namespace nortwick {
namespace {

TEST(UpdaterEndpointUrl, TrailingSlashesGoAndOnlyAbsoluteUrlsCount) {
  const std::string expected = "https://h/api/v1/updater/windows/x86_64/1.0.13";
  // No slash, one and two must all give the same text, or the joined path would hold an empty
  // segment.
  for (const char* base : {"https://h/api/v1", "https://h/api/v1/", "https://h/api/v1//"}) {
    EXPECT_EQ(updater_endpoint_url(base, "1.0.13"), expected) << base;
  }
  EXPECT_EQ(updater_endpoint_url("http://h/api/v1", "1.0.13"),
            "http://h/api/v1/updater/windows/x86_64/1.0.13");
  // A base without a scheme gives no endpoint at all, and neither does an empty one.
  EXPECT_EQ(updater_endpoint_url("no scheme", "1.0.13"), std::nullopt);
  EXPECT_EQ(updater_endpoint_url("", "1.0.13"), std::nullopt);
}

}  // namespace
}  // namespace nortwick
