#pragma once
// Errors are values: every fallible operation answers a Result carrying either its value or
// the exact error text that the caller passes on unchanged.

#include <expected>
#include <string>
#include <utility>

namespace base {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

inline Status ok() {
  return {};
}

}  // namespace base
