/*
 * Small stateless text conversions: bytes or paths into text for messages, digits into a number,
 * and text into the inside of a quoted PowerShell string.
 */
#include "src/xray/xray_text.h"

#include <array>
#include <limits>

#include "base/text.h"

namespace xray {

std::string path_text(const std::filesystem::path& path) {
  return base::path_text_lossy(path);
}

std::string output_text(std::string_view bytes) {
  const std::string decoded = base::utf8_lossy(bytes);
  return std::string(base::trim_unicode_whitespace(decoded));
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  // Just one plus sign is dropped: "+7" gives 7, "+" is then empty and "++7" fails at the second
  // sign.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a final 5 gives exactly the maximum and passes; for a 6 the
    // bound drops to 1844674407370955160 and the text is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string powershell_single_quoted(std::string_view text) {
  // U+2018 LEFT, U+2019 RIGHT, U+201A LOW-9 and U+201B HIGH-REVERSED-9 SINGLE QUOTATION MARK.
  static constexpr std::array<std::string_view, 4> kTypographic = {"\xE2\x80\x98", "\xE2\x80\x99",
                                                                   "\xE2\x80\x9A", "\xE2\x80\x9B"};
  std::string out;
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    if (text.front() == '\'') {
      out.append("''");
      text.remove_prefix(1);
      continue;
    }
    bool doubled = false;
    // These quotes take three bytes each in UTF-8, so they are matched as prefixes and doubled
    // whole. Bytes that match nothing are copied singly, which leaves other multi-byte characters
    // intact.
    for (const std::string_view quote : kTypographic) {
      if (text.starts_with(quote)) {
        out.append(quote).append(quote);
        text.remove_prefix(quote.size());
        doubled = true;
        break;
      }
    }
    if (doubled) continue;
    out.push_back(text.front());
    text.remove_prefix(1);
  }
  return out;
}

}  // namespace xray
