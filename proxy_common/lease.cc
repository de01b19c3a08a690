/*
 * Converts a lease between its JSON text and the struct, and makes the owner token and the
 * temporary path that go with it. Errors about the shape of the value get a position appended;
 * errors from the JSON parser pass through unchanged.
 */
#include "proxy_common/lease.h"

#include <algorithm>

namespace proxy_common {
namespace {

constexpr std::size_t kLeaseFieldCount = 4;

// " at line L column C" of the last byte of the value (where the reader stopped).
std::string position_of_end(std::string_view bytes) {
  std::size_t end = bytes.size();
  while (end > 0 && (bytes[end - 1] == ' ' || bytes[end - 1] == '\t' || bytes[end - 1] == '\r' ||
                     bytes[end - 1] == '\n')) {
    --end;
  }
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (bytes[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

base::Result<Lease> read_lease_json(std::string_view bytes) {
  auto value = base::json::parse(bytes);
  if (!value) return base::fail(value.error());
  // Checked before the conversion so that an array of the wrong length is reported with its actual
  // length.
  if (value->is_array() && value->as_array().size() != kLeaseFieldCount) {
    return base::fail("invalid length " + std::to_string(value->as_array().size()) +
                      ", expected struct Lease with 4 elements" + position_of_end(bytes));
  }
  auto lease = base::json::from_value<Lease>(*value);
  if (!lease) return base::fail(lease.error() + position_of_end(bytes));
  return lease;
}

std::string lease_to_json(const Lease& lease) {
  base::json::Value value = base::json::to_value(lease);
  if (lease.connections.empty()) {
    base::json::Object members = value.as_object();
    std::erase_if(members, [](const auto& member) { return member.first == "connections"; });
    value = base::json::Value(std::move(members));
  }
  return base::json::dump(value);
}

std::string make_owner_token(std::uint32_t pid, unsigned __int128 nanoseconds) {
  std::string digits;
  // std::to_string takes no 128-bit integer, so the digits are taken from the low end and
  // reversed: 120 yields 0, 2, 1. The do-while makes zero come out as "0".
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(nanoseconds % 10)));
    nanoseconds /= 10;
  } while (nanoseconds != 0);
  std::reverse(digits.begin(), digits.end());
  return std::to_string(pid) + "-" + digits;
}

std::filesystem::path lease_temp_path(const std::filesystem::path& lease_path) {
  auto temp = lease_path;
  temp.replace_extension(kLeaseTempExtension);
  return temp;
}

}  // namespace proxy_common
