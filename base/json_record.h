#pragma once
// Records: plain structs read from and written as JSON objects, keys in field order.
//
// A record lists its fields once:
//
//   struct Lease { std::string owner; std::uint16_t port = 0; bool kill_switch = false; };
//   template <> struct base::json::Fields<Lease> {
//     static constexpr auto list = std::make_tuple(
//         base::json::field("owner", &Lease::owner), base::json::field("port", &Lease::port),
//         base::json::field_default("kill_switch", &Lease::kill_switch));
//   };
//
// Member kinds: bool, std::string, every integer type, float and double, std::optional<U>,
// std::vector<U>, nested records, and Value (any JSON kept as it is).
//
// The reader is strict: keys may come in any order and unknown keys are skipped, but a field
// given twice, a missing field (unless optional or declared with field_default) and a value of
// the wrong kind or out of range reject the whole text. An array of the field values in field
// order is accepted in place of the object; trailing elements may be left out only for
// optional or defaulted fields.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace base::json {

// Specialize with `static constexpr auto list = std::make_tuple(field(...), ...);`.
template <class T>
struct Fields {};

template <class T, class M>
struct Field {
  using record_type = T;
  using member_type = M;
  std::string_view name;
  M T::*member;
  bool defaulted;  // may be missing; the member then keeps its initial value
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member, false};
}

template <class T, class M>
constexpr Field<T, M> field_default(std::string_view name, M T::*member) {
  return {name, member, true};
}

template <class T>
concept Record = requires {
  Fields<T>::list;
};

namespace detail {

template <class>
inline constexpr bool kIsOptional = false;
template <class U>
inline constexpr bool kIsOptional<std::optional<U>> = true;

template <class>
inline constexpr bool kIsVector = false;
template <class U, class A>
inline constexpr bool kIsVector<std::vector<U, A>> = true;

template <class>
inline constexpr bool kUnsupported = false;

// An error while decoding, with the path of the field it concerns (e.g. "server.port").
struct DecodeError {
  std::string message;
  std::string path;
};

template <class M>
using Decoded = std::expected<M, DecodeError>;

// "string \"80\"", "integer `-1`", "floating point `1.5`", ...
std::string describe(const Value& value);
std::unexpected<DecodeError> invalid_type(const Value& value, std::string_view expected);
std::unexpected<DecodeError> invalid_value(const Value& value, std::string_view expected);
std::unexpected<DecodeError> invalid_length(std::size_t length, std::size_t required,
                                            std::size_t total);
DecodeError field_error(std::string_view what, std::string_view name);
DecodeError inside_field(DecodeError error, std::string_view name);
DecodeError inside_element(DecodeError error, std::size_t index);
std::string error_text(const DecodeError& error);

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Fields<T>::list)>>;
}

// Calls visit(index, field) for every field of T, in field order.
template <class T, class Visit>
void for_each_field(Visit&& visit) {
  std::apply(
      [&](const auto&... fields) {
        std::size_t index = 0;
        (visit(index++, fields), ...);
      },
      Fields<T>::list);
}

template <class F>
using MemberOf = typename std::remove_cvref_t<F>::member_type;

template <class F>
bool may_be_missing(const F& field) {
  return field.defaulted || kIsOptional<MemberOf<F>>;
}

template <std::integral I>
constexpr std::string_view integer_name() {
  constexpr bool kSigned = std::signed_integral<I>;
  switch (sizeof(I)) {
    case 1:
      return kSigned ? "i8" : "u8";
    case 2:
      return kSigned ? "i16" : "u16";
    case 4:
      return kSigned ? "i32" : "u32";
    default:
      return kSigned ? "i64" : "u64";
  }
}

template <class M>
Decoded<M> decode(const Value& value);

template <std::integral I>
Decoded<I> decode_integer(const Value& value) {
  constexpr std::string_view kName = integer_name<I>();
  if (!value.is_integer()) return invalid_type(value, kName);
  if constexpr (std::signed_integral<I>) {
    const std::optional<std::int64_t> number = value.as_i64();
    if (!number || *number < std::numeric_limits<I>::min() ||
        *number > std::numeric_limits<I>::max()) {
      return invalid_value(value, kName);
    }
    return static_cast<I>(*number);
  } else {
    const std::optional<std::uint64_t> number = value.as_u64();
    if (!number || *number > std::numeric_limits<I>::max()) return invalid_value(value, kName);
    return static_cast<I>(*number);
  }
}

template <class V>
Decoded<V> decode_vector(const Value& value) {
  if (!value.is_array()) return invalid_type(value, "an array");
  V out;
  const Array& items = value.as_array();
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto item = decode<typename V::value_type>(items[i]);
    if (!item) return std::unexpected(inside_element(std::move(item.error()), i));
    out.push_back(std::move(*item));
  }
  return out;
}

template <class T, class F>
std::optional<DecodeError> decode_field(const F& field, const Value& value, T& out) {
  auto decoded = decode<MemberOf<F>>(value);
  if (!decoded) return inside_field(std::move(decoded.error()), field.name);
  out.*field.member = std::move(*decoded);
  return std::nullopt;
}

// A field left out keeps its initial value when defaulted and is emptied when optional.
template <class T, class F>
void leave_out(const F& field, T& out) {
  if constexpr (kIsOptional<MemberOf<F>>) {
    if (!field.defaulted) out.*field.member = std::nullopt;
  }
}

template <Record T>
Decoded<T> decode_record_object(const Object& members) {
  T out{};
  std::array<bool, field_count<T>()> seen{};
  std::optional<DecodeError> failure;
  for (const auto& [key, value] : members) {
    for_each_field<T>([&](std::size_t index, const auto& field) {
      if (failure || field.name != key) return;
      if (seen[index]) {
        failure = field_error("duplicate field", field.name);
        return;
      }
      seen[index] = true;
      failure = decode_field(field, value, out);
    });
    if (failure) return std::unexpected(std::move(*failure));
  }
  for_each_field<T>([&](std::size_t index, const auto& field) {
    if (failure || seen[index]) return;
    if (!may_be_missing(field)) {
      failure = field_error("missing field", field.name);
      return;
    }
    leave_out(field, out);
  });
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

template <Record T>
Decoded<T> decode_record_array(const Array& items) {
  std::size_t required = 0;
  for_each_field<T>([&](std::size_t index, const auto& field) {
    if (!may_be_missing(field)) required = index + 1;
  });
  if (items.size() < required || items.size() > field_count<T>()) {
    return invalid_length(items.size(), required, field_count<T>());
  }
  T out{};
  std::optional<DecodeError> failure;
  for_each_field<T>([&](std::size_t index, const auto& field) {
    if (failure) return;
    if (index < items.size()) {
      failure = decode_field(field, items[index], out);
    } else {
      leave_out(field, out);
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

template <class M>
Decoded<M> decode(const Value& value) {
  if constexpr (std::same_as<M, Value>) {
    return value;
  } else if constexpr (std::same_as<M, bool>) {
    if (!value.is_bool()) return invalid_type(value, "a boolean");
    return value.as_bool();
  } else if constexpr (std::same_as<M, std::string>) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.as_string();
  } else if constexpr (IntegerNumber<M>) {
    return decode_integer<M>(value);
  } else if constexpr (std::floating_point<M>) {
    if (!value.is_number()) return invalid_type(value, sizeof(M) == 4 ? "f32" : "f64");
    return static_cast<M>(*value.as_f64());
  } else if constexpr (kIsOptional<M>) {
    if (value.is_null()) return M();
    auto inner = decode<typename M::value_type>(value);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return M(std::move(*inner));
  } else if constexpr (kIsVector<M>) {
    return decode_vector<M>(value);
  } else if constexpr (Record<M>) {
    if (value.is_object()) return decode_record_object<M>(value.as_object());
    if (value.is_array()) return decode_record_array<M>(value.as_array());
    return invalid_type(value, "a record");
  } else {
    static_assert(kUnsupported<M>, "this member kind has no JSON form");
  }
}

}  // namespace detail

// The JSON form of a record or of any member kind.
template <class M>
Value to_value(const M& value) {
  if constexpr (std::same_as<M, Value> || std::same_as<M, bool> || std::same_as<M, std::string> ||
                detail::IntegerNumber<M> || std::floating_point<M>) {
    return Value(value);
  } else if constexpr (detail::kIsOptional<M>) {
    return value ? to_value(*value) : Value();
  } else if constexpr (detail::kIsVector<M>) {
    Array items;
    items.reserve(value.size());
    for (const auto& item : value) items.push_back(to_value(item));
    return Value(std::move(items));
  } else if constexpr (Record<M>) {
    Object members;
    members.reserve(detail::field_count<M>());
    detail::for_each_field<M>([&](std::size_t, const auto& field) {
      members.emplace_back(std::string(field.name), to_value(value.*field.member));
    });
    return Value(std::move(members));
  } else {
    static_assert(detail::kUnsupported<M>, "this member kind has no JSON form");
  }
}

template <class T>
std::string to_text(const T& value, Style style = Style::Compact) {
  return dump(to_value(value), style);
}

// Errors read like "invalid type: string \"80\", expected u16 for field `port`".
template <class T>
Result<T> from_value(const Value& value) {
  detail::Decoded<T> decoded = detail::decode<T>(value);
  if (!decoded) return fail(detail::error_text(decoded.error()));
  return std::move(*decoded);
}

template <class T>
Result<T> read_record(std::string_view text) {
  Result<Value> value = parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return from_value<T>(*value);
}

}  // namespace base::json
