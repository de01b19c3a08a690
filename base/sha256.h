/*
 * Declares the raw 32-byte digest and its hex spelling, which an inline helper chains into one
 * call.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// Lower-case hexadecimal digits, two per byte.
std::string to_hex(const std::uint8_t* bytes, std::size_t count);

// The result is 64 characters long, also for empty input.
inline std::string sha256_hex(std::string_view bytes) {
  auto digest = sha256(bytes);
  return to_hex(digest.data(), digest.size());
}

}  // namespace base
