#include "base/unicode_case.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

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

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const int length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
    for (int k = 1; k < length && i + k < text.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back(c);
    i += static_cast<std::size_t>(length);
  }
  return out;
}

void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A cased letter comes first when skipping case-ignorable characters from `from` in steps of
// `step` (-1 before the sigma, +1 after it).
bool cased_letter_next(const std::vector<char32_t>& text, std::ptrdiff_t from, int step) {
  for (std::ptrdiff_t i = from; i >= 0 && i < static_cast<std::ptrdiff_t>(text.size()); i += step) {
    const char32_t c = text[static_cast<std::size_t>(i)];
    if (is_case_ignorable(c)) continue;
    return is_cased(c);
  }
  return false;
}

// A capital sigma at the end of a word: after a cased letter and not before one.
bool is_final_sigma(const std::vector<char32_t>& text, std::size_t at) {
  const auto i = static_cast<std::ptrdiff_t>(at);
  return cased_letter_next(text, i - 1, -1) && !cased_letter_next(text, i + 1, +1);
}

const LowerMapping* find_mapping(char32_t c) {
  const auto* it =
      std::lower_bound(std::begin(kLowerMappings), std::end(kLowerMappings), c,
                       [](const LowerMapping& m, char32_t value) { return m.code < value; });
  return it != std::end(kLowerMappings) && it->code == c ? it : nullptr;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  const std::vector<char32_t> code_points = decode(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < code_points.size(); ++i) {
    const char32_t c = code_points[i];
    if (c == kCapitalSigma) {
      encode(is_final_sigma(code_points, i) ? kFinalSigma : kSmallSigma, out);
      continue;
    }
    const LowerMapping* mapping = find_mapping(c);
    if (mapping == nullptr) {
      encode(c, out);
      continue;
    }
    for (char32_t lower : mapping->lower) {
      if (lower != 0) encode(lower, out);
    }
  }
  return out;
}

}  // namespace base
