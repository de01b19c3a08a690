/*
 * Converts between UTF-8, UTF-16 and UTF-32 and trims white space, with one strict decoder,
 * decode_one(), beneath the validating, lossy and Unicode-trimming functions. Its callers loop:
 * decode at one position, act on the result, move on by the reported length, which is at least 1,
 * so the loops end. UTF-16 input goes through walk_utf16(), which joins surrogate pairs and leaves
 * the treatment of unpaired ones to its callback. The path functions choose between these
 * conversions and plain byte handling by the width of the path's native character.
 */
#include "base/text.h"

#include <cstdint>
#include <optional>

namespace base {
namespace {

// `code_point` is 0 when `valid` is false, the same as for a decoded NUL, so test `valid` first.
struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes consumed; for an ill-formed sequence, its maximal subpart
  bool valid;
};

// Decodes one scalar value at the start of `bytes` (not empty). An ill-formed sequence
// reports the length of its maximal subpart, so that a lossy decoder replaces each one
// with exactly one U+FFFD.
Decoded decode_one(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need = 0;
  char32_t value = 0;
  // Bounds for the next continuation byte. The lead narrows them for the second byte only: E0
  // needs A0 or more and F0 needs 90 or more (no overlong forms), ED stops at 9F (no surrogates)
  // and F4 at 8F (nothing above U+10FFFF).
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // 80..C1 and F5..FF cannot start a sequence; one byte is consumed so that the caller still
    // advances.
    return {0, 1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= bytes.size()) return {0, i, false};
    const std::uint8_t b = byte(i);
    // The bytes accepted so far form the length, and the offending byte is left to be decoded
    // afresh: E2 82 41 reports length 2, then 41 reads as "A".
    if (b < low || b > high) return {0, i, false};
    low = 0x80;
    high = 0xBF;
    // Each step appends six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return {value, i, true};
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

namespace {

// Where the first malformed sequence of `bytes` starts; nothing when they are all well formed.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const Decoded d = decode_one(bytes.substr(offset));
    if (!d.valid) return offset;
    offset += d.length;
  }
  return std::nullopt;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  return !first_invalid_utf8(bytes).has_value();
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto offset = first_invalid_utf8(bytes);
  if (!offset) return std::nullopt;
  return "invalid UTF-8 sequence at byte " + std::to_string(*offset);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: a single ill-formed byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Decoded d = decode_one(bytes);
    if (d.valid) {
      out.append(bytes.substr(0, d.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(d.length);
  }
  return out;
}

std::u32string utf8_to_utf32_lossy(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Decoded d = decode_one(bytes);
    out.push_back(d.valid ? d.code_point : 0xFFFD);
    bytes.remove_prefix(d.length);
  }
  return out;
}

// Surrogates take the three-byte branch like their neighbours, which utf16_to_wtf8() relies on.
void append_utf8(char32_t c, std::string& out) {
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

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Leading: decode forward.
  while (!text.empty()) {
    const Decoded d = decode_one(text);
    if (!d.valid || !is_unicode_whitespace(d.code_point)) break;
    text.remove_prefix(d.length);
  }
  // Trailing: step back over continuation bytes to the start of the last scalar value.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Looks at no more than four bytes, the longest UTF-8 form, so each step costs the same
    // however long a run of continuation bytes is.
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 &&
           text.size() - start < 4) {
      --start;
    }
    const Decoded d = decode_one(text.substr(start));
    // The decoded value must reach exactly to the end. For 20 80 the walk stops at the space,
    // whose length 1 is not 2, so the stray byte and the space before it both stay.
    if (!d.valid || d.length != text.size() - start || !is_unicode_whitespace(d.code_point)) {
      break;
    }
    text.remove_suffix(d.length);
  }
  return text;
}

std::string_view trim_ascii_whitespace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // Empty or nothing but white space; substr() would throw if given npos as its start.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

namespace {

// Walks `units`, handing each scalar value or unpaired surrogate to `emit`.
template <typename Emit>
void walk_utf16(std::u16string_view units, Emit emit) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The low surrogate is then skipped, or
      // it would be emitted again as unpaired.
      emit(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00), false);
      ++i;
      continue;
    }
    emit(unit, unit >= 0xD800 && unit <= 0xDFFF);
  }
}

void append_utf16(char32_t c, std::u16string& out) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
    return;
  }
  // Leaves 20 bits, ten for each half: 0x1F600 becomes 0xF600, which splits into 0x3D and 0x200,
  // hence D83D DE00.
  c -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
}

}  // namespace

std::string utf16_to_utf8_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  walk_utf16(units, [&](char32_t c, bool unpaired) { append_utf8(unpaired ? 0xFFFD : c, out); });
  return out;
}

std::string utf16_to_wtf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  // The unpaired flag is ignored, so a lone D800 is kept as ED A0 80.
  walk_utf16(units, [&](char32_t c, bool) { append_utf8(c, out); });
  return out;
}

std::u16string wtf8_to_utf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    // Surrogates must be picked out before decode_one(), which rejects them and would turn them
    // into U+FFFD. ED A0 80 gives 0xD000 | 0x800 | 0 = D800; the masks also drop the sign bits of
    // a signed char.
    const auto lead = static_cast<std::uint8_t>(bytes[0]);
    // An encoded surrogate: ED A0..BF 80..BF.
    if (lead == 0xED && bytes.size() >= 3 && static_cast<std::uint8_t>(bytes[1]) >= 0xA0 &&
        static_cast<std::uint8_t>(bytes[1]) <= 0xBF &&
        (static_cast<std::uint8_t>(bytes[2]) & 0xC0) == 0x80) {
      out.push_back(static_cast<char16_t>(0xD000 | ((bytes[1] & 0x3F) << 6) | (bytes[2] & 0x3F)));
      bytes.remove_prefix(3);
      continue;
    }
    const Decoded d = decode_one(bytes);
    append_utf16(d.valid ? d.code_point : 0xFFFD, out);
    bytes.remove_prefix(d.length);
  }
  return out;
}

namespace {

// Paths hold UTF-16 on Windows and bytes elsewhere; the branch not taken is never compiled.
template <typename Path>
std::string os_text_of(const Path& path, bool lossy) {
  const auto& native = path.native();
  if constexpr (sizeof(typename Path::value_type) == 2) {
    const std::u16string_view units(reinterpret_cast<const char16_t*>(native.data()),
                                    native.size());
    return lossy ? utf16_to_utf8_lossy(units) : utf16_to_wtf8(units);
  } else {
    // The exact form copies the bytes unchecked, so a name that is not UTF-8 keeps its spelling.
    return lossy ? utf8_lossy(native) : std::string(native);
  }
}

template <typename Path>
Path path_of_os_text(std::string_view text) {
  if constexpr (sizeof(typename Path::value_type) == 2) {
    const std::u16string units = wtf8_to_utf16(text);
    return Path(typename Path::string_type(
        reinterpret_cast<const typename Path::value_type*>(units.data()), units.size()));
  } else {
    return Path(typename Path::string_type(text));
  }
}

}  // namespace

std::string path_to_os_text(const std::filesystem::path& path) {
  return os_text_of(path, false);
}

std::filesystem::path path_from_os_text(std::string_view text) {
  return path_of_os_text<std::filesystem::path>(text);
}

// Different paths can give the same text here, because replacement loses the original units; use
// path_to_os_text() where the path must be rebuilt.
std::string path_text_lossy(const std::filesystem::path& path) {
  return os_text_of(path, true);
}

}  // namespace base
