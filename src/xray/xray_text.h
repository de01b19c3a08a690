#pragma once
// Text steps shared by the core's operations.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace xray {

// A path as it appears inside an error text.
std::string path_text(const std::filesystem::path& path);

// Captured output of a tool as it is quoted in an error text: decoded with replacement and
// trimmed of white space at both ends.
std::string output_text(std::string_view bytes);

// An unsigned decimal number: an optional leading "+", then only digits, fitting in 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// `text` made fit to stand between single quotes in a PowerShell string: every single-quote
// character PowerShell knows (the ASCII one and the typographic U+2018 to U+201B) is doubled.
std::string powershell_single_quoted(std::string_view text);

}  // namespace xray
