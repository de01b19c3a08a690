/*
 * Lower-cases text by decoding it to code points, mapping each one and encoding the result. The
 * whole text is decoded first because a capital sigma depends on its neighbours on both sides.
 * Other characters are looked up by binary search in the included table, and those without an
 * entry are copied as they are.
 */
#include "base/unicode_case.h"

#include "base/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace base {
namespace {

struct LowerMapping {
  char32_t code;
  std::array<char32_t, 3> lower;  // unused places are 0
};

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "base/unicode_case_table.inc"

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kSmallSigma = 0x03C3;

template <std::size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t c) {
  // Finds the first range that starts after `c`, so only the one before it can hold `c`. The
  // ranges must be sorted and must not overlap.
  const auto* it =
      std::upper_bound(std::begin(ranges), std::end(ranges), c,
                       [](char32_t value, const CodeRange& r) { return value < r.first; });
  return it != std::begin(ranges) && c <= (it - 1)->last;
}

bool is_case_ignorable(char32_t c) {
  return in_ranges(kCaseIgnorableRanges, c);
}
bool is_cased(char32_t c) {
  return in_ranges(kCasedRanges, c);
}

// A cased letter comes first when skipping case-ignorable characters from `from` in steps of
// `step` (-1 before the sigma, +1 after it).
bool cased_letter_next(std::u32string_view text, std::ptrdiff_t from, int step) {
  // The index is signed so that stepping below 0 ends the loop instead of wrapping.
  for (std::ptrdiff_t i = from; i >= 0 && i < static_cast<std::ptrdiff_t>(text.size()); i += step) {
    const char32_t c = text[static_cast<std::size_t>(i)];
    // Tested before is_cased(), so a character in both tables is skipped.
    if (is_case_ignorable(c)) continue;
    return is_cased(c);
  }
  return false;
}

// A capital sigma at the end of a word: after a cased letter and not before one.
bool is_final_sigma(std::u32string_view text, std::size_t at) {
  const auto i = static_cast<std::ptrdiff_t>(at);
  // A sigma standing alone fails the first test and takes the ordinary small form.
  return cased_letter_next(text, i - 1, -1) && !cased_letter_next(text, i + 1, +1);
}

const LowerMapping* find_mapping(char32_t c) {
  // The search needs kLowerMappings sorted by `code`.
  const auto* it =
      std::lower_bound(std::begin(kLowerMappings), std::end(kLowerMappings), c,
                       [](const LowerMapping& m, char32_t value) { return m.code < value; });
  return it != std::end(kLowerMappings) && it->code == c ? it : nullptr;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  const std::u32string code_points = utf8_to_utf32_lossy(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < code_points.size(); ++i) {
    const char32_t c = code_points[i];
    if (c == kCapitalSigma) {
      append_utf8(is_final_sigma(code_points, i) ? kFinalSigma : kSmallSigma, out);
      continue;
    }
    const LowerMapping* mapping = find_mapping(c);
    if (mapping == nullptr) {
      append_utf8(c, out);
      continue;
    }
    for (char32_t lower : mapping->lower) {
      // Unused places are skipped, or they would put NUL bytes into the output.
      if (lower != 0) append_utf8(lower, out);
    }
  }
  return out;
}

}  // namespace base
