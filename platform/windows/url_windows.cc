/*
 * Splits an absolute URL into scheme, user, password and host by asking a system URI object for
 * each property, and gives nothing when the text can't be parsed or has no scheme.
 */
#include "platform/url.h"

#include <windows.h>
// clang-format off
#include <urlmon.h>
// clang-format on

#include "platform/windows/wide.h"

// The system's own URI parser, which reads every scheme as the other host's transport does.

namespace http {
namespace {

std::string property(IUri* uri, Uri_PROPERTY which) {
  BSTR value = nullptr;
  // A missing property gives a success code other than S_OK, possibly with a string allocated, so
  // that string is still freed.
  if (uri->GetPropertyBSTR(which, &value, 0) != S_OK || value == nullptr) {
    if (value != nullptr) SysFreeString(value);
    return {};
  }
  std::string text = platform::windows::from_wide(std::wstring_view(value, SysStringLen(value)));
  SysFreeString(value);
  return text;
}

}  // namespace

std::optional<UrlParts> parse_absolute_url(std::string_view text) {
  // CreateUri stops at the first NUL and would parse just the part before it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::wstring wide = platform::windows::to_wide(text);
  IUri* uri = nullptr;
  if (FAILED(CreateUri(wide.c_str(), Uri_CREATE_NO_CANONICALIZE, 0, &uri)) || uri == nullptr) {
    return std::nullopt;
  }
  UrlParts parts;
  parts.scheme = property(uri, Uri_PROPERTY_SCHEME_NAME);
  // Canonicalization is off, so the scheme is lower-cased here: `HTTP` becomes `http`.
  for (char& c : parts.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  parts.user = property(uri, Uri_PROPERTY_USER_NAME);
  parts.password = property(uri, Uri_PROPERTY_PASSWORD);
  parts.host = property(uri, Uri_PROPERTY_HOST);
  uri->Release();
  if (parts.scheme.empty()) return std::nullopt;
  return parts;
}

}  // namespace http
