/*
 * Holds the JSON value accessors, a recursive-descent parser, a writer and the wording of decode
 * errors. Parsing moves one position through the text: each step starts on the first byte of its
 * construct and stops just past it, and the first failure ends the whole parse with a line and
 * column. The writer walks a value recursively and appends to one buffer. The record errors use
 * the writer to show the offending value, and their path grows at the front, one enclosing field
 * or element at a time.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/json_record.h"
#include "base/text.h"

namespace base::json {

// ---------------------------------------------------------------------------------------------
// Value

bool Value::as_bool() const {
  // False also stands for a value of another kind, so callers that must tell the two apart check
  // the kind first.
  const bool* value = std::get_if<bool>(&data_);
  return value != nullptr && *value;
}

const std::string& Value::as_string() const {
  // One shared empty string serves values of another kind, so the returned reference is valid
  // either way. For a real string it refers into this value and lasts no longer than that.
  static const std::string kEmpty;
  const std::string* value = std::get_if<std::string>(&data_);
  return value != nullptr ? *value : kEmpty;
}

const Array& Value::as_array() const {
  static const Array kEmpty;
  const Array* value = std::get_if<Array>(&data_);
  return value != nullptr ? *value : kEmpty;
}

const Object& Value::as_object() const {
  static const Object kEmpty;
  const Object* value = std::get_if<Object>(&data_);
  return value != nullptr ? *value : kEmpty;
}

// Crosses between the two integer kinds only when the number fits: 9223372036854775808 is one
// above the signed maximum and gives nothing. A double is not converted, so 1.0 gives nothing as
// well.
std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* value = std::get_if<std::int64_t>(&data_)) return *value;
  if (const auto* value = std::get_if<std::uint64_t>(&data_)) {
    if (*value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*value);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* value = std::get_if<std::uint64_t>(&data_)) return *value;
  if (const auto* value = std::get_if<std::int64_t>(&data_)) {
    if (*value >= 0) return static_cast<std::uint64_t>(*value);
  }
  return std::nullopt;
}

// Accepts the integer kinds too, so a result does not prove that the value is a float. Integers
// beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
std::optional<double> Value::as_f64() const {
  if (const auto* value = std::get_if<double>(&data_)) return *value;
  if (const auto* value = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*value);
  if (const auto* value = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*value);
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const Object* members = std::get_if<Object>(&data_);
  if (members == nullptr) return nullptr;
  // Objects keep duplicate keys, and searching from the back makes the last one win: in
  // {"a":1,"a":2} the key "a" gives 2. The search is linear in the number of members.
  const auto last = std::find_if(members->rbegin(), members->rend(),
                                 [&](const Member& member) { return member.first == key; });
  return last == members->rend() ? nullptr : &last->second;
}

// Every non-negative integer is held unsigned, so equal integers always share a kind.
bool operator==(const Value& a, const Value& b) {
  // The kind is compared before the content, so the integer 1 and the float 1.0 differ. Objects
  // compare member by member in stored order, so the same members in another order are unequal.
  return a.data_ == b.data_;
}

// ---------------------------------------------------------------------------------------------
// Parser

namespace {

// Containers nest through recursive calls, so this bound also limits how much call stack the input
// can use.
constexpr int kMaxDepth = 128;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes a UTF-8 sequence claims by its lead byte; 0 for a byte that cannot lead one.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could lead only overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// True when a float literal that from_chars found out of range is too small rather than too
// large, which is the case when its leading significant digit, scaled, lies below the units.
bool literal_underflows(std::string_view literal) {
  if (literal.front() == '-') literal.remove_prefix(1);
  const std::size_t exponent_at = literal.find_first_of("eE");
  long long exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view digits = literal.substr(exponent_at + 1);
    const bool negative = digits.front() == '-';
    if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
    // The cap keeps an exponent of many digits from overflowing.
    for (const char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  const std::string_view mantissa = literal.substr(0, exponent_at);
  const std::size_t point = mantissa.find('.');
  const std::string_view integer = mantissa.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  long long power = 0;  // power of ten of the leading significant digit
  if (const std::size_t first = integer.find_first_not_of('0'); first != std::string_view::npos) {
    power = static_cast<long long>(integer.size() - 1 - first);
  } else if (const std::size_t first = fraction.find_first_not_of('0');
             first != std::string_view::npos) {
    // In 0.0025 the first nonzero digit is at index 2 of the fraction, which gives the power -3.
    power = -static_cast<long long>(first + 1);
  } else {
    // No digit is nonzero, so the number is zero whatever its exponent.
    return true;
  }
  // 1e-400 gives 0 - 400 and counts as too small; 0.001e400 gives -3 + 400 and counts as too
  // large.
  return power + exponent < 0;
}

// Works on a view, so the text must outlive the parser, while the values it returns own their
// strings. The methods share pos_ and depth_, and an error does not reset them, so an instance
// parses one document.
class Parser {
 public:
  Parser(std::string_view text, ParseOptions options) : text_(text), options_(options) {}

  Result<Value> parse_document() {
    skip_space();
    Result<Value> value = parse_value();
    if (!value) return value;
    skip_space();
    // A document is exactly one value; without this test "1 2" would parse as 1.
    if (!at_end()) return error("trailing characters");
    return value;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_space() {
    while (!at_end() && is_space(peek())) ++pos_;
  }

  // The error names the byte at the current position, or the last byte at the end of input.
  std::unexpected<std::string> error(std::string_view what) const { return error_at(what, pos_); }

  std::unexpected<std::string> error_at(std::string_view what, std::size_t at) const {
    const std::size_t offset = std::min(at, text_.size());
    const std::string_view before = text_.substr(0, offset);
    const std::size_t line = 1 + std::count(before.begin(), before.end(), '\n');
    const std::size_t last_break = before.rfind('\n');
    const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
    // Columns count bytes, not characters. In "[1 x" the offset 3 gives column 4; at the end of
    // "[1," the offset is also 3 but gives column 3.
    const std::size_t column = offset - line_start + (offset < text_.size() ? 1 : 0);
    return fail(std::string(what) + " at line " + std::to_string(line) + " column " +
                std::to_string(column));
  }

  // The first byte alone picks the kind. White space is not skipped here, so callers do that
  // first.
  Result<Value> parse_value() {
    if (at_end()) return error("EOF while parsing a value");
    switch (peek()) {
      case 'n':
        return parse_literal("null", Value());
      case 't':
        return parse_literal("true", Value(true));
      case 'f':
        return parse_literal("false", Value(false));
      case '"': {
        Result<std::string> text = parse_string();
        if (!text) return std::unexpected(std::move(text.error()));
        return Value(std::move(*text));
      }
      case '[':
        return parse_array();
      case '{':
        return parse_object();
      default:
        if (peek() == '-' || is_digit(peek())) return parse_number();
        return error("expected value");
    }
  }

  Result<Value> parse_literal(std::string_view word, Value value) {
    // Comparing byte by byte lets the error name the first byte that differs: "nulx" fails at the
    // x.
    for (const char expected : word) {
      if (at_end()) return error("EOF while parsing a value");
      if (peek() != expected) return error("expected value");
      ++pos_;
    }
    return value;
  }

  // Checks the JSON grammar by hand before any conversion, because from_chars alone would also
  // take forms such as "1." or "007". The literal counts as an integer only without a fraction and
  // without an exponent, so 1e2 is read as a float.
  Result<Value> parse_number() {
    const std::size_t start = pos_;
    bool is_integer = true;
    if (peek() == '-') ++pos_;
    if (at_end() || !is_digit(peek())) return error("invalid number");
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek())) return error("invalid number");
    } else {
      skip_digits();
    }
    if (!at_end() && peek() == '.') {
      is_integer = false;
      ++pos_;
      if (at_end() || !is_digit(peek())) return error("invalid number");
      skip_digits();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_integer = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !is_digit(peek())) return error("invalid number");
      skip_digits();
    }
    const std::string_view literal = text_.substr(start, pos_ - start);
    if (is_integer) {
      // An integer that does not fit falls through to the float path: 18446744073709551616, one
      // above the unsigned maximum, becomes a double.
      if (auto integer = parse_integer(literal)) return *integer;
    }
    return parse_float(literal, start);
  }

  void skip_digits() {
    while (!at_end() && is_digit(peek())) ++pos_;
  }

  // Nullopt when the literal lies outside the 64-bit ranges (it then becomes a double).
  static std::optional<Value> parse_integer(std::string_view literal) {
    const char* first = literal.data();
    const char* last = first + literal.size();
    if (literal.front() == '-') {
      std::int64_t value = 0;
      if (std::from_chars(first, last, value).ec != std::errc()) return std::nullopt;
      return Value(value);
    }
    std::uint64_t value = 0;
    if (std::from_chars(first, last, value).ec != std::errc()) return std::nullopt;
    return Value(value);
  }

  Result<Value> parse_float(std::string_view literal, std::size_t start) const {
    double value = 0;
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    // from_chars reports both extremes with the same code and leaves value unchanged, so the
    // literal itself must tell them apart. Too large is an error, while too small becomes zero
    // with its sign kept: -1e-400 gives -0.0.
    if (ec == std::errc::result_out_of_range) {
      if (!literal_underflows(literal)) return error_at("number out of range", start);
      return Value(literal.front() == '-' ? -0.0 : 0.0);
    }
    if (ec != std::errc() || end != literal.data() + literal.size()) {
      return error_at("invalid number", start);
    }
    return Value(value);
  }

  // Entered on the opening quote, for values and object keys alike, and leaves the position past
  // the closing quote.
  Result<std::string> parse_string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (at_end()) return error("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        if (Status escaped = parse_escape(out); !escaped) return std::unexpected(escaped.error());
        continue;
      }
      if (c < 0x20) return error("control character in string");
      if (Status copied = copy_character(out); !copied) return std::unexpected(copied.error());
    }
  }

  // The lead byte gives the length to check, and the size test catches a sequence cut off by the
  // end of the text. The position moves only on success, so the error names the lead byte.
  Status copy_character(std::string& out) {
    const std::size_t length = utf8_sequence_length(static_cast<unsigned char>(peek()));
    const std::string_view sequence = text_.substr(pos_, length);
    if (length == 0 || sequence.size() < length || !is_valid_utf8(sequence)) {
      return error("invalid UTF-8 in string");
    }
    out.append(sequence);
    pos_ += length;
    return ok();
  }

  Status parse_escape(std::string& out) {
    ++pos_;  // backslash
    if (at_end()) return error("EOF while parsing a string");
    const char kind = peek();
    ++pos_;
    switch (kind) {
      case '"':
        out.push_back('"');
        return ok();
      case '\\':
        out.push_back('\\');
        return ok();
      case '/':
        out.push_back('/');
        return ok();
      case 'b':
        out.push_back('\b');
        return ok();
      case 'f':
        out.push_back('\f');
        return ok();
      case 'n':
        out.push_back('\n');
        return ok();
      case 'r':
        out.push_back('\r');
        return ok();
      case 't':
        out.push_back('\t');
        return ok();
      case 'u':
        return parse_unicode_escape(out);
      default:
        // Steps back so that the error names the character after the backslash.
        --pos_;
        return error("invalid escape");
    }
  }

  // After "\u": four hex digits, and for a high surrogate a second escape with the low one.
  Status parse_unicode_escape(std::string& out) {
    const std::size_t escape_start = pos_ - 2;
    Result<char32_t> unit = parse_hex4();
    if (!unit) return std::unexpected(unit.error());
    char32_t code_point = *unit;
    if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
      return lone_surrogate(code_point, out, escape_start);
    }
    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") {
        return lone_surrogate(code_point, out, escape_start);
      }
      const std::size_t low_start = pos_;
      pos_ += 2;
      Result<char32_t> low = parse_hex4();
      if (!low) return std::unexpected(low.error());
      if (*low < 0xDC00 || *low > 0xDFFF) {
        // The second escape is a character of its own; it is read again as such.
        pos_ = low_start;
        return lone_surrogate(code_point, out, escape_start);
      }
      // For the units D83D and DE00 the high half gives 0x3D, shifted to 0xF400, and the low half
      // 0x200, so the sum is 0x1F600.
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(code_point, out);
    return ok();
  }

  // With the option off, the whole parse fails at the start of the escape; with it on, the unit is
  // encoded like any other code point.
  Status lone_surrogate(char32_t unit, std::string& out, std::size_t escape_start) {
    if (!options_.keep_lone_surrogates) {
      return error_at("lone surrogate in hex escape", escape_start);
    }
    append_utf8(unit, out);
    return ok();
  }

  Result<char32_t> parse_hex4() {
    char32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return error("EOF while parsing a string");
      const int digit = hex_digit(peek());
      if (digit < 0) return error("invalid hex escape");
      unit = (unit << 4) | static_cast<char32_t>(digit);
      ++pos_;
    }
    return unit;
  }

  // Counts the container before its opening bracket is consumed, so the error names the bracket
  // that goes too deep: 128 levels pass and the 129th fails. Each success is matched by one close
  // when the container parses.
  Status enter() {
    if (++depth_ > kMaxDepth) return error("recursion limit exceeded");
    ++pos_;
    return ok();
  }

  Result<Value> parse_array() {
    if (Status entered = enter(); !entered) return std::unexpected(entered.error());
    Array items;
    skip_space();
    if (!at_end() && peek() == ']') return close(Value(std::move(items)));
    while (true) {
      Result<Value> item = parse_value();
      if (!item) return item;
      items.push_back(std::move(*item));
      skip_space();
      if (at_end()) return error("EOF while parsing a list");
      if (peek() == ']') return close(Value(std::move(items)));
      if (peek() != ',') return error("expected `,` or `]`");
      ++pos_;
      skip_space();
      // A comma promises another item, so "[1,]" fails here. When the text ends after the comma,
      // parse_value reports it.
      if (!at_end() && peek() == ']') return error("trailing comma");
    }
  }

  Result<Value> parse_object() {
    if (Status entered = enter(); !entered) return std::unexpected(entered.error());
    Object members;
    skip_space();
    if (!at_end() && peek() == '}') return close(Value(std::move(members)));
    while (true) {
      // Reached at the end of input after the opening brace or after a comma; peek has no bounds
      // check of its own.
      if (at_end()) return error("EOF while parsing an object");
      if (peek() != '"') return error("key must be a string");
      Result<std::string> key = parse_string();
      if (!key) return std::unexpected(std::move(key.error()));
      skip_space();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() != ':') return error("expected `:`");
      ++pos_;
      skip_space();
      Result<Value> value = parse_value();
      if (!value) return value;
      members.emplace_back(std::move(*key), std::move(*value));
      skip_space();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() == '}') return close(Value(std::move(members)));
      if (peek() != ',') return error("expected `,` or `}`");
      ++pos_;
      skip_space();
      if (!at_end() && peek() == '}') return error("trailing comma");
    }
  }

  // Called with the position on the closing bracket. Lowering the depth here makes the limit count
  // nesting, not containers: [[],[]] reaches only depth 2.
  Value close(Value container) {
    ++pos_;
    --depth_;
    return container;
  }

  std::string_view text_;
  ParseOptions options_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

Result<Value> parse(std::string_view text, ParseOptions options) {
  return Parser(text, options).parse_document();
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes a JSON string literal, for values and member names. Invalid UTF-8 is repaired first, so
// such text does not read back byte for byte. The repaired copy is declared outside the branch
// because text goes on viewing it.
void append_quoted(std::string& out, std::string_view text) {
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = utf8_lossy(text);
    text = repaired;
  }
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The cast matters where char is signed: the bytes of multi-byte characters would be
        // negative, count as below 0x20 and be escaped instead of copied.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kHexDigits[(c >> 4) & 0xF]);
          out.push_back(kHexDigits[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Shortest text that reads back as the same double, always recognisable as a float.
void append_float(std::string& out, double value) {
  // JSON has no form for infinity or NaN, so they are written as null and do not read back as
  // floats.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  const std::size_t exponent_at = text.find('e');
  if (exponent_at != std::string::npos) {
    // "1e+07" -> "1e7": the sign and padding zeros add nothing.
    std::size_t digits_at = exponent_at + 1;
    if (text[digits_at] == '+') {
      text.erase(digits_at, 1);
    } else if (text[digits_at] == '-') {
      // The minus sign stays and only the padding after it goes: "1e-07" becomes "1e-7".
      ++digits_at;
    }
    while (digits_at + 1 < text.size() && text[digits_at] == '0') text.erase(digits_at, 1);
  } else if (text.find('.') == std::string::npos) {
    // Without this, 5.0 would be written as "5" and read back as an integer.
    text += ".0";
  }
  out += text;
}

// Collects the text in one buffer. Taking the result moves that buffer out, so it is done once,
// after the writing.
class Writer {
 public:
  explicit Writer(Style style) : pretty_(style == Style::Pretty) {}

  void write(const Value& value, int depth) {
    if (value.is_null()) {
      out_ += "null";
    } else if (value.is_bool()) {
      out_ += value.as_bool() ? "true" : "false";
    } else if (const auto unsigned_value = value.as_u64()) {
      out_ += std::to_string(*unsigned_value);
    } else if (const auto signed_value = value.as_i64()) {
      // The unsigned branch has already taken the non-negative integers, so just negative ones get
      // here. Both integer accessors give nothing for a double, which therefore reaches its own
      // branch.
      out_ += std::to_string(*signed_value);
    } else if (value.is_float()) {
      append_float(out_, *value.as_f64());
    } else if (value.is_string()) {
      append_quoted(out_, value.as_string());
    } else if (value.is_array()) {
      write_array(value.as_array(), depth);
    } else {
      write_object(value.as_object(), depth);
    }
  }

  std::string take() { return std::move(out_); }

 private:
  void write_array(const Array& items, int depth) {
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_.push_back(',');
      new_line(depth + 1);
      write(items[i], depth + 1);
    }
    new_line(depth);
    out_.push_back(']');
  }

  void write_object(const Object& members, int depth) {
    if (members.empty()) {
      out_ += "{}";
      return;
    }
    out_.push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out_.push_back(',');
      new_line(depth + 1);
      append_quoted(out_, members[i].first);
      out_ += pretty_ ? ": " : ":";
      write(members[i].second, depth + 1);
    }
    new_line(depth);
    out_.push_back('}');
  }

  // Does nothing in the compact style, so callers need no test of their own. In the pretty style,
  // {"a":[1]} puts the key behind two spaces, the 1 behind four and the array's closing bracket
  // behind two again, since contents are one level deeper than their brackets.
  void new_line(int depth) {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  bool pretty_;
  std::string out_;
};

}  // namespace

std::string dump(const Value& value, Style style) {
  Writer writer(style);
  writer.write(value, 0);
  return writer.take();
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace base::json

// ---------------------------------------------------------------------------------------------
// Record errors

namespace base::json::detail {

// Shows scalars with their value but containers by kind alone, which keeps a large array or object
// out of the message.
std::string describe(const Value& value) {
  if (value.is_null()) return "null";
  if (value.is_bool()) return std::string("boolean `") + (value.as_bool() ? "true" : "false") + "`";
  if (value.is_integer()) return "integer `" + dump(value) + "`";
  if (value.is_float()) return "floating point `" + dump(value) + "`";
  if (value.is_string()) return "string " + quote(value.as_string());
  return value.is_array() ? "array" : "object";
}

std::unexpected<DecodeError> invalid_type(const Value& value, std::string_view expected) {
  return std::unexpected(
      DecodeError{"invalid type: " + describe(value) + ", expected " + std::string(expected), ""});
}

std::unexpected<DecodeError> invalid_value(const Value& value, std::string_view expected) {
  return std::unexpected(
      DecodeError{"invalid value: " + describe(value) + ", expected " + std::string(expected), ""});
}

std::unexpected<DecodeError> invalid_length(std::size_t length, std::size_t required,
                                            std::size_t total) {
  std::string expected = std::to_string(total);
  // A range appears only when some elements may be absent: length 5 with 2 required of 3 gives
  // "invalid length 5, expected 2 to 3 elements".
  if (required < total) expected = std::to_string(required) + " to " + expected;
  expected += total == 1 ? " element" : " elements";
  return std::unexpected(
      DecodeError{"invalid length " + std::to_string(length) + ", expected " + expected, ""});
}

DecodeError field_error(std::string_view what, std::string_view name) {
  return DecodeError{std::string(what) + " `" + std::string(name) + "`", ""};
}

namespace {

// "port" under "server" is "server.port"; an index joins without a dot: "hosts[2]".
DecodeError prefix_path(DecodeError error, std::string prefix) {
  if (!error.path.empty() && error.path.front() != '[') prefix.push_back('.');
  error.path = prefix + error.path;
  return error;
}

}  // namespace

// Paths grow from the inside out, so the innermost name goes in first: "port", then element 2,
// then "hosts" give "[2].port" and finally "hosts[2].port".
DecodeError inside_field(DecodeError error, std::string_view name) {
  return prefix_path(std::move(error), std::string(name));
}

DecodeError inside_element(DecodeError error, std::size_t index) {
  return prefix_path(std::move(error), "[" + std::to_string(index) + "]");
}

std::string error_text(const DecodeError& error) {
  if (error.path.empty()) return error.message;
  // The outermost step decides the word: "[2].port" is called an element and "hosts[2].port" a
  // field.
  const char* where = error.path.front() == '[' ? " for element `" : " for field `";
  return error.message + where + error.path + "`";
}

}  // namespace base::json::detail
