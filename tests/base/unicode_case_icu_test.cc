// Our lower-case table against the system's ICU, code point by code point and in words where
// the final sigma rule applies.
#include <gtest/gtest.h>
#include <unicode/ucasemap.h>

#include <memory>
#include <string>

#include "base/unicode_case.h"

namespace {

std::string icu_lower(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           ucasemap_close);
  // Lower-casing can lengthen UTF-8: U+0130 takes two bytes and its lower case takes three. Three
  // bytes of room per input byte plus eight covers that, and ICU is given the size, so a longer
  // result sets a failure status instead of running past the end.
  std::string out(text.size() * 3 + 8, '\0');
  const int32_t length =
      ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                           static_cast<int32_t>(text.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status));
  // Cuts off the unused zero bytes, which would otherwise make the comparison with the table's
  // result fail.
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Encodes by hand, so U+03A3 becomes 0xC0 | 0x0E = 0xCE and 0x80 | 0x23 = 0xA3. It does not reject
// surrogates; the caller has to leave them out.
std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  } else if (c < 0x10000) {
    out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
            static_cast<char>(0x80 | (c & 0x3F))};
  } else {
    out += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
  }
  return out;
}

TEST(UnicodeLower, MatchesIcuForEveryCodePoint) {
  int differences = 0;
  // Stops after five differences, so a broken table does not flood the log.
  for (char32_t c = 0; c <= 0x10FFFF && differences < 5; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // Between two cased letters, so that a sigma takes its medial form in both.
    const std::string text = "A" + utf8_of(c) + "B";
    if (base::unicode_lower(text) != icu_lower(text)) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
      ++differences;
    }
  }
}

TEST(UnicodeLower, FinalSigmaInContext) {
  for (const std::string text :
       {"Σ", "ΑΣ", "ΑΣ.", "ΑΣ'Α", "Α'Σ", "ΑΣ\u0301", "ΑΣ\u0301Β", "1Σ", "ΑΣ Σ", "ὈΔΥΣΣΕΎΣ"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base::unicode_lower(text), icu_lower(text));
  }
}

}  // namespace
