/*
 * Splits an absolute URL into scheme, user, password and host with libcurl's URL parser, and gives
 * nothing for text that the parser rejects.
 */
#include "platform/url.h"

#include <curl/curl.h>

#include <memory>

namespace http {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// curl allocates the returned text, so it is copied and freed here. An absent part reads as empty.
std::string part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string text(value);
  curl_free(value);
  return text;
}

}  // namespace

std::optional<UrlParts> parse_absolute_url(std::string_view text) {
  UrlHandle url(curl_url(), &curl_url_cleanup);
  if (!url) return std::nullopt;
  // curl reads a C string and would stop at an embedded NUL, judging only the text before it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string owned(text);
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts parts;
  parts.scheme = part(url.get(), CURLUPART_SCHEME);
  for (char& c : parts.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  parts.user = part(url.get(), CURLUPART_USER);
  parts.password = part(url.get(), CURLUPART_PASSWORD);
  parts.host = part(url.get(), CURLUPART_HOST);
  return parts;
}

}  // namespace http
