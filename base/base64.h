#pragma once
// Standard base64 (A-Z, a-z, 0-9, "+", "/", "=" padding).

#include <optional>
#include <string>
#include <string_view>

namespace base {

// Decodes canonical standard base64 only: padded to a multiple of four characters, no white
// space or other character, and the unused bits of the last character zero. Anything else
// answers nothing.
std::optional<std::string> base64_decode_strict(std::string_view text);

std::string base64_encode(std::string_view bytes);

}  // namespace base
