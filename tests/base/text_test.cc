/*
 * Feeds literal byte strings to the base text functions and compares the results with expected
 * values. One table drives both the validity check and the lossy decoding, so each row ties the
 * two answers to the same bytes, while trimming is checked by single calls.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, ValidityAndLossyDecoding) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xe4\xb8\xad\xe6\x96\x87", true, "中文"},
      {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       false,
       "a\uFFFD"
       "b"},
      {"\xc0\xaf", false, "\uFFFD\uFFFD"},                      // overlong
      {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xe4\xb8", false, "\uFFFD"},                            // truncated: one maximal subpart
      {"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(base::utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(base::trim_unicode_whitespace("\u3000\u00a0 \tab c\r\n\u2029"), "ab c");
  EXPECT_EQ(base::trim_unicode_whitespace(" \u3000 "), "");
  EXPECT_EQ(base::trim_unicode_whitespace("\u200bx"),
            "\u200bx");  // zero width space is not white space
  // The lone byte 0xFF is not valid UTF-8, yet trimming must hand it back as it is, neither
  // replaced nor dropped.
  EXPECT_EQ(base::trim_unicode_whitespace("x\xff"), "x\xff");
  EXPECT_EQ(base::trim_ascii_whitespace("  a b \n"), "a b");
}

}  // namespace
