/*
 * Turns one named value from a command's JSON arguments into a C++ value, or into a refusal text.
 * The converters share one path: lookup() finds the key, the JSON kind is checked, then the range
 * or encoding where that matters. The first step that fails ends the call with a text from
 * invalid_argument_text(). No state is kept between calls.
 */
#include "shell/args.h"

#include "base/text.h"

namespace shell {
namespace {

using base::json::Value;

// A page's string may hold an unpaired surrogate, which no text of ours can carry.
constexpr std::string_view kNotUnicode = "expected a string, got one that is not valid Unicode";

// Scalars are shown with their value, so a refusal can read "got number 70000"; arrays and objects
// are named by kind only. The last return relies on an object being the one kind left after the
// tests above it.
std::string describe(const Value& value) {
  if (value.is_null()) return "null";
  if (value.is_bool()) return value.as_bool() ? "boolean true" : "boolean false";
  if (value.is_number()) return "number " + base::json::dump(value);
  if (value.is_string()) return "string " + base::json::quote(value.as_string());
  if (value.is_array()) return "an array";
  return "an object";
}

// The result points into `args`, so it holds only while `args` lives unchanged; the converters
// copy out of it before they return. Arguments that are not an object are reported as a missing
// key. A key whose value is null does count as found, and the caller's kind check then refuses it
// with "got null".
base::Result<const Value*> lookup(std::string_view command, const Value& args,
                                  std::string_view key) {
  const Value* value = args.is_object() ? args.find(key) : nullptr;
  if (value == nullptr) {
    return base::fail(invalid_argument_text(command, key, "the key is missing"));
  }
  return value;
}

}  // namespace

std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reason) {
  return "invalid argument `" + std::string(key) + "` of command `" + std::string(command) +
         "`: " + std::string(reason);
}

base::Result<std::string> arg_text(std::string_view command, const Value& args,
                                   std::string_view key) {
  auto value = lookup(command, args, key);
  if (!value) return base::fail(value.error());
  if (!(*value)->is_string()) {
    return base::fail(
        invalid_argument_text(command, key, "expected a string, got " + describe(**value)));
  }
  // Checked after the kind, so that a caller can rely on valid UTF-8 in the text it gets.
  if (!base::is_valid_utf8((*value)->as_string())) {
    return base::fail(invalid_argument_text(command, key, kNotUnicode));
  }
  return (*value)->as_string();
}

base::Result<std::uint16_t> arg_u16(std::string_view command, const Value& args,
                                    std::string_view key) {
  auto value = lookup(command, args, key);
  if (!value) return base::fail(value.error());
  const auto number = (*value)->as_u64();
  // The range is tested on the wide number before the cast, which would otherwise turn 65536 into
  // 0. Zero is accepted, so a caller that needs a non-zero value must test for it.
  if (!number || *number > 65535) {
    return base::fail(invalid_argument_text(
        command, key, "expected an integer from 0 to 65535, got " + describe(**value)));
  }
  return static_cast<std::uint16_t>(*number);
}

base::Result<bool> arg_bool(std::string_view command, const Value& args, std::string_view key) {
  auto value = lookup(command, args, key);
  if (!value) return base::fail(value.error());
  if (!(*value)->is_bool()) {
    return base::fail(
        invalid_argument_text(command, key, "expected true or false, got " + describe(**value)));
  }
  return (*value)->as_bool();
}

// The list is converted whole or not at all: the first bad element ends the call, named by its
// zero-based index. For ["a", 5] the text says that element 1 is number 5. An empty array gives an
// empty list.
base::Result<std::vector<std::string>> arg_text_list(std::string_view command, const Value& args,
                                                     std::string_view key) {
  auto value = lookup(command, args, key);
  if (!value) return base::fail(value.error());
  if (!(*value)->is_array()) {
    return base::fail(invalid_argument_text(
        command, key, "expected an array of strings, got " + describe(**value)));
  }
  std::vector<std::string> texts;
  const auto& items = (*value)->as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_string()) {
      return base::fail(invalid_argument_text(command, key,
                                              "expected an array of strings, element " +
                                                  std::to_string(i) + " is " + describe(items[i])));
    }
    if (!base::is_valid_utf8(items[i].as_string())) {
      return base::fail(invalid_argument_text(
          command, key, "element " + std::to_string(i) + ": " + std::string(kNotUnicode)));
    }
    texts.push_back(items[i].as_string());
  }
  return texts;
}

}  // namespace shell
