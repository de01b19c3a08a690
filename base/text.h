#pragma once
// Text helpers shared by the native side. Texts are UTF-8 byte strings.

#include <filesystem>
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

// The scalar values of `bytes`, each ill-formed sequence read as U+FFFD.
std::u32string utf8_to_utf32_lossy(std::string_view bytes);

// Appends the UTF-8 form of `c` (a scalar value, or a surrogate for generalized UTF-8).
void append_utf8(char32_t c, std::string& out);

// Removes Unicode white space (White_Space property) at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

// Removes ASCII white space at both ends.
std::string_view trim_ascii_whitespace(std::string_view text);

// UTF-16 as UTF-8; each unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

// UTF-16 that may hold unpaired surrogates, as generalized UTF-8 (an unpaired surrogate is
// encoded like a scalar value, so is_valid_utf8() says no), and back. Every UTF-16 string
// survives the round trip unchanged.
std::string utf16_to_wtf8(std::u16string_view units);
std::u16string wtf8_to_utf16(std::string_view bytes);

// A path as the operating system spells it, in one byte string: its bytes here, generalized
// UTF-8 of its UTF-16 on Windows. path_from_os_text() turns such a text back into the same path.
std::string path_to_os_text(const std::filesystem::path& path);
std::filesystem::path path_from_os_text(std::string_view text);

// The path as UTF-8 text, each ill-formed part replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

}  // namespace base
