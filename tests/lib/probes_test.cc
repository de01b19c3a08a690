// Reading an echo service's body as an exit address.
#include "src/lib/probes.h"

#include <gtest/gtest.h>

namespace nortwick {
namespace {

TEST(ExitIpBody, TrimmedShortTextWithoutMarkup) {
  // 63 characters are the most that pass; 64 give no address.
  const std::string sixty_three(63, '2');
  // A byte order mark outranks the content type: the UTF-8 one beats latin1, and FF FE makes
  // "1\0.\0" read as UTF-16 "1.". A lone E9 becomes é under ISO-8859-1, but the replacement
  // character when no charset is named.
  const std::tuple<std::string, std::string, std::optional<std::string>> cases[] = {
      {" \t198.51.100.4\r\n", "text/plain", "198.51.100.4"},
      {"\u3000198.51.100.4\u3000", "", "198.51.100.4"},
      {sixty_three, "text/plain", sixty_three},
      {std::string(64, '2'), "text/plain", std::nullopt},
      {"<p>1.2.3.4</p>", "text/html", std::nullopt},
      {" \n ", "text/plain", std::nullopt},
      {"\xEF\xBB\xBF"
       "2001:db8::1",
       "text/plain; charset=latin1", "2001:db8::1"},
      {std::string("\xFF\xFE"
                   "1\0.\0"
                   "2\0",
                   8),
       "text/plain", "1.2"},
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain", "caf\xEF\xBF\xBD"},
  };
  for (const auto& [body, content_type, expected] : cases) {
    EXPECT_EQ(exit_ip_from_body(body, content_type), expected) << body;
  }
}

}  // namespace
}  // namespace nortwick
