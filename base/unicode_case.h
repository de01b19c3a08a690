#pragma once
// Full Unicode lower-casing from a table of our own, so that every host maps a text the same
// way whatever its system libraries know.

#include <string>
#include <string_view>

namespace base {

// `text` (well-formed UTF-8) with the full lower-case mapping of the root locale, the final
// form of sigma included; not tailored to any language.
std::string unicode_lower(std::string_view text);

}  // namespace base
