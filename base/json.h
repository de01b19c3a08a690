#pragma once
// JSON values, a strict parser and a writer.
//
// Objects keep their members in input order, duplicates included, so that a reader can decide
// itself what a repeated key means; find() answers the last one. Numbers keep their kind: an
// integer literal stays an exact 64-bit integer when it fits, everything else is a double.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace base::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

enum class Style { Compact, Pretty };

namespace detail {
// Character types are left out on purpose: Value('x') as the number 120 would only surprise.
template <class T>
concept IntegerNumber = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                        !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                        !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;
}  // namespace detail

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool value) : data_(value) {}
  // Non-negative integers are held unsigned and negative ones signed, as the parser does, so a
  // built value and a parsed one compare equal.
  template <detail::IntegerNumber I>
  Value(I value) {
    if constexpr (std::signed_integral<I>) {
      if (value < 0) {
        data_ = static_cast<std::int64_t>(value);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(value);
  }
  template <std::floating_point F>
  Value(F value) : data_(static_cast<double>(value)) {}
  Value(std::string value) : data_(std::move(value)) {}
  Value(std::string_view value) : data_(std::string(value)) {}
  Value(const char* value) : data_(std::string(value)) {}
  Value(Array value) : data_(std::move(value)) {}
  Value(Object value) : data_(std::move(value)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(data_); }
  bool is_bool() const { return std::holds_alternative<bool>(data_); }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_integer() const {
    return std::holds_alternative<std::int64_t>(data_) ||
           std::holds_alternative<std::uint64_t>(data_);
  }
  bool is_float() const { return std::holds_alternative<double>(data_); }
  bool is_string() const { return std::holds_alternative<std::string>(data_); }
  bool is_array() const { return std::holds_alternative<Array>(data_); }
  bool is_object() const { return std::holds_alternative<Object>(data_); }

  // Asked of a value of another kind, these answer false or an empty string, array or object.
  bool as_bool() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  const Object& as_object() const;

  // Integers only (nullopt for a float or for a value outside the target range).
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  // Any number; a large integer is rounded to the nearest double.
  std::optional<double> as_f64() const;

  // The last member named `key`, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;

  // Same kind and same value; an integer never equals a float (1 != 1.0).
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      data_;
};

// Strict JSON text: only space, tab, LF and CR as white space, valid UTF-8, nesting at most
// 128 deep. An error reads like "trailing characters at line 1 column 3" (the column counts
// bytes; at the end of the input it is that of the last byte).
struct ParseOptions {
  // A "\\u" escape of an unpaired surrogate, which a web page's text may hold, is kept as
  // generalized UTF-8 (see base/text.h) instead of failing the whole text; such a string is
  // not valid UTF-8, so whoever takes it as text can refuse it.
  bool keep_lone_surrogates = false;
};
Result<Value> parse(std::string_view text, ParseOptions options = {});

// Compact has no white space at all; Pretty indents by two spaces, one element per line, and
// ends without a line break. Non-finite floats are written as null.
std::string dump(const Value& value, Style style = Style::Compact);

// A JSON string literal for `text` (ill-formed UTF-8 becomes U+FFFD).
std::string quote(std::string_view text);

}  // namespace base::json
