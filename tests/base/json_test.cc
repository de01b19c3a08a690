/*
 * Fixes the behaviour of the JSON value type, its parser and its writer. Parser tests cover the
 * exact error texts with their positions, the depth limit, escapes and the split between integers
 * and floats. Value tests cover equality, lookup and what accessors answer for the wrong kind.
 * Writer tests compare exact text in both styles, and a last test joins the two halves by parsing
 * what was dumped.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace base::json {
namespace {

struct ParseErrorCase {
  std::string text;
  std::string error;
};

TEST(JsonParse, RejectsMalformedTextWithPosition) {
  const ParseErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1.", "invalid number at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e+", "invalid number at line 1 column 3"},
      {"-", "invalid number at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"-Infinity", "invalid number at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "expected value at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1 // note\n]", "expected `,` or `]` at line 1 column 4"},
      {"/* note */ 1", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},
      {"1\xC2\xA0", "trailing characters at line 1 column 2"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"\"a\x01\"", "control character in string at line 1 column 3"},
      {"\"a\tb\"", "control character in string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid hex escape at line 1 column 6"},
      {"\"\\ud800\"", "lone surrogate in hex escape at line 1 column 2"},
      {"\"\\udc00\"", "lone surrogate in hex escape at line 1 column 2"},
      {"\"\\ud800\\u0041\"", "lone surrogate in hex escape at line 1 column 2"},
      {"\"\xFF\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xC3\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid UTF-8 in string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    const Result<Value> parsed = parse(c.text);
    // Stops the test at the first text that is wrongly accepted, since such a result has no error
    // to compare.
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(JsonParse, AcceptsOnlyJsonWhiteSpaceAroundTheValue) {
  // Space, tab, carriage return and line feed are all the white space JSON allows; the form feed
  // and the no-break space are among the rejected texts above.
  const Result<Value> parsed = parse(" \t\r\n[ 1 ,\t{ \"a\" : null } ]\n ");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, Value(Array{1, Object{{"a", nullptr}}}));
}

TEST(JsonParse, NestingDepthIsLimited) {
  // Builds `depth` opening brackets followed by as many closing ones, so 128 levels pass and the
  // bracket at column 129 is the first one refused.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(128)).has_value());
  const Result<Value> too_deep = parse(nested(129));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 129");

  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"k\":";
  // Objects count toward the same limit. One {"k": is 5 characters, so 128 of them fill 640
  // columns and the brace that goes too deep is at 641. The text is never closed, yet the depth
  // error comes first.
  EXPECT_EQ(parse(objects).error(), "recursion limit exceeded at line 1 column 641");

  // Far past the limit the parser still answers instead of exhausting the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')).has_value());
}

TEST(JsonParse, DecodesEscapes) {
  const Result<Value> parsed =
      parse(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00\u0000 raw é")");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // The zero byte is added as a character, because a string built from a plain literal would end
  // at it.
  const std::string expected =
      std::string("\"\\/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80") + '\0' + " raw \xC3\xA9";
  EXPECT_EQ(parsed->as_string(), expected);
}

TEST(JsonParse, NumbersKeepTheirKind) {
  constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();

  const Value zero = *parse("0");
  EXPECT_TRUE(zero.is_integer());
  EXPECT_EQ(zero.as_u64(), 0u);
  // Minus zero without a fraction is the integer 0, so its sign is lost; only the float -0.0 keeps
  // it when dumped.
  EXPECT_EQ(parse("-0")->as_i64(), 0);

  const Value u64_max = *parse("18446744073709551615");
  EXPECT_EQ(u64_max.as_u64(), kU64Max);
  // An integer outside the range asked for gives nothing instead of wrapping to -1.
  EXPECT_EQ(u64_max.as_i64(), std::nullopt);

  const Value i64_min = *parse("-9223372036854775808");
  EXPECT_EQ(i64_min.as_i64(), kI64Min);
  EXPECT_EQ(i64_min.as_u64(), std::nullopt);

  // One past the largest unsigned value no longer fits an integer and becomes a float. It is 2 to
  // the 64th, which a double holds exactly, so the comparison can be exact.
  const Value past_u64 = *parse("18446744073709551616");
  EXPECT_TRUE(past_u64.is_float());
  EXPECT_EQ(past_u64.as_f64(), 18446744073709551616.0);
  EXPECT_EQ(past_u64.as_u64(), std::nullopt);
  EXPECT_TRUE(parse("-9223372036854775809")->is_float());

  // A fraction or exponent decides the kind, not the value: 1e2 is a float although it equals 100.
  // The tiny 1e-400 is accepted and rounds to 0, whereas the huge 1e400 is an error.
  for (const char* text : {"1.0", "1e2", "1E-2", "-0.5", "1e-400"}) {
    const Value number = *parse(text);
    EXPECT_TRUE(number.is_float()) << text;
    EXPECT_EQ(number.as_i64(), std::nullopt) << text;
    EXPECT_EQ(number.as_u64(), std::nullopt) << text;
  }
  EXPECT_EQ(parse("1e2")->as_f64(), 100.0);
  EXPECT_EQ(parse("1e-400")->as_f64(), 0.0);
  EXPECT_EQ(parse("-7")->as_f64(), -7.0);
}

TEST(JsonValue, ObjectsKeepOrderAndDuplicatesAndFindTheLast) {
  const Value parsed = *parse(R"({"b":1,"a":2,"b":3})");
  const Object& members = parsed.as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "b");
  EXPECT_EQ(members[1].first, "a");
  EXPECT_EQ(members[2].first, "b");
  ASSERT_NE(parsed.find("b"), nullptr);
  // Lookup answers with the last of the equal keys, 3 and not 1, while the member list and the
  // dump keep both.
  EXPECT_EQ(*parsed.find("b"), Value(3));
  EXPECT_EQ(parsed.find("c"), nullptr);
  // Lookup on something other than an object answers null too, so a caller need not check the kind
  // first.
  EXPECT_EQ(Value(Array{}).find("b"), nullptr);
  EXPECT_EQ(dump(parsed), R"({"b":1,"a":2,"b":3})");
}

TEST(JsonValue, ConstructionMatchesParsedKinds) {
  EXPECT_TRUE(Value("text").is_string());
  EXPECT_TRUE(Value(std::string_view("text")).is_string());
  EXPECT_EQ(Value(Object{{"a", 1}, {"b", "x"}, {"c", -2}, {"d", 0.5}, {"e", false}}),
            *parse(R"({"a":1,"b":"x","c":-2,"d":0.5,"e":false})"));
  EXPECT_EQ(Value(std::uint8_t{200}), *parse("200"));
  EXPECT_EQ(Value(std::int16_t{-3}), *parse("-3"));
  // Integers compare by value whatever their signedness, but an integer never equals a float or a
  // boolean here, even for 1 and 1.0.
  EXPECT_EQ(Value(std::int64_t{7}), Value(std::uint64_t{7}));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(0), Value(false));
  EXPECT_NE(Value(), Value(Array{}));
}

TEST(JsonValue, AccessorsOfAnotherKindAnswerEmpty) {
  const Value number(5);
  // An answer of false or empty does not tell a wrong kind from a real false or empty value;
  // callers that care have to check the kind. Text is not converted either, so "5" has no number.
  EXPECT_FALSE(number.as_bool());
  EXPECT_EQ(number.as_string(), "");
  EXPECT_TRUE(number.as_array().empty());
  EXPECT_TRUE(number.as_object().empty());
  EXPECT_EQ(Value("5").as_i64(), std::nullopt);
  EXPECT_EQ(Value("5").as_f64(), std::nullopt);
}

// Built once and shared by both dump styles, so the two expected texts describe the same value. It
// includes empty containers at the top and deeper down.
const Value& sample() {
  static const Value value(Object{
      {"name", "n\xC3\xB6rd"},
      {"list", Array{1, -2, 2.5, true, nullptr}},
      {"empty_list", Array{}},
      {"empty_object", Object{}},
      {"nested", Object{{"deep", Array{Array{}, Object{}}}}},
  });
  return value;
}

TEST(JsonDump, CompactHasNoWhiteSpace) {
  EXPECT_EQ(dump(sample()),
            "{\"name\":\"n\xC3\xB6rd\",\"list\":[1,-2,2.5,true,null],\"empty_list\":[],"
            "\"empty_object\":{},\"nested\":{\"deep\":[[],{}]}}");
}

TEST(JsonDump, PrettyIndentsByTwoWithoutFinalLineBreak) {
  // Empty lists and objects stay on one line at any depth; only containers with members are broken
  // up.
  EXPECT_EQ(dump(sample(), Style::Pretty),
            "{\n"
            "  \"name\": \"n\xC3\xB6rd\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    -2,\n"
            "    2.5,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_object\": {},\n"
            "  \"nested\": {\n"
            "    \"deep\": [\n"
            "      [],\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(dump(Value(Array{}), Style::Pretty), "[]");
  EXPECT_EQ(dump(Value(7), Style::Pretty), "7");
}

TEST(JsonDump, EscapesOnlyWhatJsonRequires) {
  const std::string text = "q\" b\\ \b\t\n\f\r \x01\x1f\x7f / \xE2\x80\xA8 \xC3\xA9";
  const std::string expected = R"("q\" b\\ \b\t\n\f\r \u0001\u001f)"
                               "\x7f / \xE2\x80\xA8 \xC3\xA9\"";
  EXPECT_EQ(dump(Value(text)), expected);
  EXPECT_EQ(quote(text), expected);
  // The explicit length is needed, as the constructor without it would see an empty string.
  EXPECT_EQ(quote(std::string("\0", 1)), R"("\u0000")");
  EXPECT_EQ(dump(Value(Object{{"k\n", 1}})), R"({"k\n":1})");
}

TEST(JsonDump, IllFormedUtf8IsReplaced) {
  // The literals are split before "b" because b is a hex digit and would otherwise be taken into
  // the escape. Each bad byte becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(quote("a\xFF"
                  "b\xC3"),
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"");
  // Keys are repaired like values. The three bytes of an encoded surrogate give three
  // replacements, not one.
  EXPECT_EQ(dump(Value(Object{{"\xC0", "\xED\xA0\x80"}})),
            "{\"\xEF\xBF\xBD\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(JsonDump, NumbersAreExactAndFloatsStayFloats) {
  // A whole float keeps its ".0", without which it would read back as an integer. JSON has no NaN
  // or infinity, so those are written as null and do not survive a round trip.
  const std::pair<Value, std::string> cases[] = {
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(1.0), "1.0"},
      {Value(-0.0), "-0.0"},
      {Value(0.1), "0.1"},
      {Value(1e300), "1e300"},
      {Value(1e-7), "1e-7"},
      {Value(123456.0), "123456.0"},
      {Value(5e-324), "5e-324"},
      {Value(std::nan("")), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(-std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(dump(value), text);
}

TEST(JsonRoundTrip, DumpThenParseGivesTheSameValue) {
  // Equality tells integers from floats, so this also proves that the kind survives.
  // 9007199254740993.0 is not representable and is already rounded to the neighbouring double by
  // the compiler; the dump has to bring back that same double. Both members called "same" must
  // come back, in order.
  const Value value(Object{
      {"floats", Array{0.1, 1.0 / 3.0, 1e300, -2.5e-308, 1e21, 9007199254740993.0}},
      {"integers", Array{std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::uint64_t>::max(), 0}},
      {"text", "\x01\x1f\"\\/\xE2\x80\xA8\xF0\x9F\x98\x80"},
      {"same", 1},
      {"same", Object{}},
  });
  for (const Style style : {Style::Compact, Style::Pretty}) {
    const Result<Value> parsed = parse(dump(value, style));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, value);
  }
}

}  // namespace
}  // namespace base::json
