#pragma once
// Text helpers shared by the native side. Texts are UTF-8 byte strings.

#include <optional>
#include <string>
#include <string_view>

namespace base {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Why `bytes` is not well-formed UTF-8, e.g. "invalid UTF-8 sequence at byte 3"; nothing when
// it is.
std::optional<std::string> utf8_error(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each ill-formed sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Removes Unicode white space (White_Space property) at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

// Removes ASCII white space at both ends.
std::string_view trim_ascii_whitespace(std::string_view text);

}  // namespace base
