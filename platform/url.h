#pragma once
// Reading absolute URLs: the parts the client looks at before it asks for a URL.

#include <optional>
#include <string>
#include <string_view>

namespace http {

struct UrlParts {
  std::string scheme;  // lower case
  std::string user;    // empty when there is none
  std::string password;
  std::string host;
};

// The parts of `text` when it is an absolute URL of any scheme; nothing when it does not parse.
std::optional<UrlParts> parse_absolute_url(std::string_view text);

}  // namespace http
