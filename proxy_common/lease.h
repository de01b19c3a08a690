#pragma once
// The proxy lease: which client instance took the system proxy, at which host and port, and
// whether it also turned the kill switch on. Kept in `proxy-owner.json` and touched only
// while the owner lock is held.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace proxy_common {

inline constexpr std::string_view kLeaseFileName = "proxy-owner.json";
inline constexpr std::string_view kLeaseTempExtension = "tmp";

struct Lease {
  std::string owner;
  std::string host;  // "" when written only for the kill switch
  std::uint16_t port = 0;
  bool kill_switch = false;
  // The dial-up and VPN entries the proxy was set on besides the LAN connection. Written only
  // when there are some, and optional to read, so that a guard that knows only the four other
  // fields reads the lease as before (and releases the LAN connection).
  std::vector<std::string> connections;
  friend bool operator==(const Lease&, const Lease&) = default;
};

// The strict reader: the object in any key order (unknown keys skipped, "connections"
// optional) or an array of the four values; white space around it and nothing else. The error
// names the problem and where.
base::Result<Lease> read_lease_json(std::string_view bytes);

// The compact form, keys in field order; "connections" only when there are some.
std::string lease_to_json(const Lease& lease);

// "<pid>-<nanoseconds since 1970>".
std::string make_owner_token(std::uint32_t pid, unsigned __int128 nanoseconds);

// `proxy-owner.tmp` beside the lease.
std::filesystem::path lease_temp_path(const std::filesystem::path& lease_path);

}  // namespace proxy_common

template <>
struct base::json::Fields<proxy_common::Lease> {
  static constexpr auto list =
      std::make_tuple(base::json::field("owner", &proxy_common::Lease::owner),
                      base::json::field("host", &proxy_common::Lease::host),
                      base::json::field("port", &proxy_common::Lease::port),
                      base::json::field("kill_switch", &proxy_common::Lease::kill_switch),
                      base::json::field_default("connections", &proxy_common::Lease::connections));
};
