/*
 * Turns the addresses that stay reachable into the remote-address list of a block rule, which
 * names everything else in IPv4 and IPv6. Allowed prefixes and nodes become intervals of 128-bit
 * numbers, collected per family. The gaps between the sorted intervals are written as entries,
 * IPv4 first, and joined with commas.
 */
#include "src/proxy/block_ranges.h"

#include <algorithm>

namespace proxy {
namespace {

using u128 = unsigned __int128;

// Both ends belong to the interval, so a single address has first equal to last.
struct Interval {
  u128 first;
  u128 last;
};

u128 value_of(const platform::IpAddress& address) {
  u128 value = 0;
  const std::size_t size = address.v6 ? 16 : 4;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | address.bytes[i];
  return value;
}

platform::IpAddress address_of(u128 value, bool v6) {
  platform::IpAddress address{.v6 = v6};
  const std::size_t size = v6 ? 16 : 4;
  for (std::size_t i = size; i-- > 0;) {
    address.bytes[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
  return address;
}

u128 family_max(bool v6) {
  return v6 ? ~u128{0} : u128{0xFFFFFFFFu};
}

Interval prefix_interval(const platform::IpAddress& address, unsigned length) {
  const unsigned bits = address.v6 ? 128 : 32;
  length = std::min(length, bits);
  const u128 host_mask = length == 0
                             ? family_max(address.v6)
                             : (length == bits ? u128{0} : (u128{1} << (bits - length)) - 1);
  const u128 value = value_of(address);
  return {value & ~host_mask & family_max(address.v6),
          (value | host_mask) & family_max(address.v6)};
}

// Only for literals known to parse, since the result is dereferenced unchecked.
Interval prefix_interval(std::string_view text, unsigned length) {
  return prefix_interval(*platform::parse_ip_literal(text), length);
}

// The gaps of `allowed` within the whole family, as netsh entries.
void append_complement(std::vector<Interval> allowed, bool v6, std::vector<std::string>& out) {
  std::sort(allowed.begin(), allowed.end(),
            [](const Interval& a, const Interval& b) { return a.first < b.first; });
  auto emit = [&](u128 first, u128 last) {
    const std::string a = platform::format_ip(address_of(first, v6));
    out.push_back(first == last ? a : a + "-" + platform::format_ip(address_of(last, v6)));
  };
  u128 next = 0;  // the lowest address not yet known to be allowed or emitted
  bool done = false;
  // Intervals may overlap. With 10 to 19 and 15 to 30 allowed, 0 to 9 is emitted and next becomes
  // 20; the second starts below that, so nothing is emitted and next becomes 31, where the final
  // gap starts.
  for (const auto& interval : allowed) {
    if (done) break;
    if (interval.first > next) emit(next, interval.first - 1);
    // An interval inside an earlier one must not pull next back.
    if (interval.last >= next) {
      // At the top of IPv6 the addition below wraps to 0, and without this flag the last step
      // would emit the whole family.
      if (interval.last == family_max(v6)) done = true;
      next = interval.last + 1;
    }
  }
  if (!done) emit(next, family_max(v6));
}

}  // namespace

std::string block_rule_remoteip(std::span<const platform::IpAddress> nodes,
                                std::span<const platform::IpPrefix> on_link) {
  // Loopback, private and link-local ranges stay reachable whatever the caller passes.
  std::vector<Interval> v4 = {
      prefix_interval("127.0.0.1", 32),   prefix_interval("10.0.0.0", 8),
      prefix_interval("172.16.0.0", 12),  prefix_interval("192.168.0.0", 16),
      prefix_interval("169.254.0.0", 16),
  };
  std::vector<Interval> v6 = {prefix_interval("::1", 128), prefix_interval("fe80::", 10)};
  for (const auto& prefix : on_link) {
    // A prefix of length 0 would allow a whole family; no real link is that wide.
    if (prefix.length == 0) continue;
    (prefix.address.v6 ? v6 : v4).push_back(prefix_interval(prefix.address, prefix.length));
  }
  // Each node is allowed as a single address; one that already lies in an allowed range does no
  // harm, as overlaps merge.
  for (const auto& node : nodes) {
    (node.v6 ? v6 : v4).push_back(prefix_interval(node, node.v6 ? 128 : 32));
  }
  std::vector<std::string> entries;
  append_complement(std::move(v4), false, entries);
  append_complement(std::move(v6), true, entries);
  std::string joined;
  for (const auto& entry : entries) {
    if (!joined.empty()) joined += ',';
    joined += entry;
  }
  return joined;
}

}  // namespace proxy
