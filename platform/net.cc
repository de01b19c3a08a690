// The parts of the network seam that every backend shares. The address texts are read and
// written here rather than by the system's own routines, so that both platforms take and give
// exactly the same forms.
#include <cstdio>
#include <optional>

#include "platform/address_list.h"
#include "platform/net.h"

namespace platform {
namespace {

// Dotted IPv4: four decimal parts of 0 to 255, none with a leading zero.
bool parse_ipv4(std::string_view text, std::uint8_t* out) {
  int parts = 0;
  while (true) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      if (++digits > 3 || value > 255) return false;
    }
    if (digits == 0 || (digits > 1 && text[0] == '0')) return false;
    out[parts++] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
    if (parts == 4) return text.empty();
    if (text.empty() || text[0] != '.') return false;
    text.remove_prefix(1);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups of one to four hex digits separated by ":", one "::" standing for at least one zero
// group, and optionally dotted IPv4 in place of the last two groups.
bool parse_ipv6(std::string_view text, std::uint8_t* out) {
  std::array<std::uint16_t, 8> groups{};
  int count = 0;
  std::optional<int> gap;  // the group index where "::" stands
  if (text.starts_with("::")) {
    gap = 0;
    text.remove_prefix(2);
  } else if (text.starts_with(':')) {
    return false;
  }
  while (!text.empty()) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && hex_value(text[digits]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(text[digits]));
      if (++digits > 4) return false;
    }
    if (digits < text.size() && text[digits] == '.') {
      // Dotted IPv4 closes the address and takes two groups.
      std::uint8_t v4[4];
      if (count > 6 || !parse_ipv4(text, v4)) return false;
      groups[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      text = {};
      break;
    }
    if (digits == 0 || count == 8) return false;
    groups[count++] = static_cast<std::uint16_t>(value);
    text.remove_prefix(digits);
    if (text.empty()) break;
    if (text.starts_with("::")) {
      if (gap) return false;
      gap = count;
      text.remove_prefix(2);
    } else if (text[0] == ':' && text.size() > 1) {
      text.remove_prefix(1);
    } else {
      return false;
    }
  }
  if (gap) {
    if (count == 8) return false;
    const int moved = count - *gap;
    for (int i = 0; i < moved; ++i) groups[7 - i] = groups[count - 1 - i];
    for (int i = *gap; i < 8 - moved; ++i) groups[i] = 0;
  } else if (count != 8) {
    return false;
  }
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return true;
}

std::string format_ipv4(const std::uint8_t* bytes) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

// Lower-case groups without leading zeros, the first longest run of two or more zero groups
// written "::", and dotted IPv4 at the end of an IPv4-mapped or -compatible address.
std::string format_ipv6(const std::uint8_t* bytes) {
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int best = -1;
  int best_length = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - i > best_length) {
      best = i;
      best_length = end - i;
    }
    i = end;
  }
  if (best_length < 2) best = -1;
  const bool dotted = best == 0 && (best_length == 6 || (best_length == 5 && groups[5] == 0xffff));
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      text += "::";
      i += best_length - 1;
      continue;
    }
    if (!text.empty() && !text.ends_with(':')) text += ':';
    if (dotted && i == 6) {
      text += format_ipv4(bytes + 12);
      break;
    }
    char group[5];
    std::snprintf(group, sizeof group, "%x", groups[i]);
    text += group;
  }
  return text;
}

}  // namespace

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  IpAddress address;
  if (parse_ipv4(text, address.bytes.data())) return address;
  address.v6 = true;
  if (parse_ipv6(text, address.bytes.data())) return address;
  return std::nullopt;
}

std::string format_ip(const IpAddress& address) {
  return address.v6 ? format_ipv6(address.bytes.data()) : format_ipv4(address.bytes.data());
}

std::optional<ResolverQuery> resolver_query(std::string_view host_and_port) {
  const std::size_t colon = host_and_port.rfind(':');
  if (colon == std::string_view::npos || host_and_port.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  ResolverQuery query{std::string(host_and_port.substr(0, colon)),
                      std::string(host_and_port.substr(colon + 1))};
  if (query.host.size() >= 2 && query.host.front() == '[' && query.host.back() == ']') {
    query.host = query.host.substr(1, query.host.size() - 2);
  }
  return query;
}

bool local_port_accepts(std::string_view host, std::uint16_t port,
                        std::chrono::milliseconds timeout) {
  const bool v6_literal = host.find(':') != std::string_view::npos && !host.starts_with('[');
  const std::string target =
      (v6_literal ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
  auto addresses = resolve_tcp(target);
  if (!addresses) return false;
  for (const SocketAddress& address : *addresses) {
    if (tcp_connect_once(address, timeout)) return true;
  }
  return false;
}

}  // namespace platform
