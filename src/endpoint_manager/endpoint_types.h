#pragma once
// The records of the endpoint manager: API endpoints, their health and the client's release
// information, with their JSON forms (keys in field order).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json_record.h"

namespace endpoint_manager {

using MonotonicTime = std::chrono::steady_clock::time_point;

// One API base (ending in "/api/v1") or chat endpoint.
struct ApiEndpoint {
  std::string url;
  std::string region;
  std::uint8_t priority = 0;  // lower ranks first

  friend bool operator==(const ApiEndpoint&, const ApiEndpoint&) = default;
};

struct ClientVersionInfo {
  std::string latest_version;
  std::string min_version;
  std::string update_url;
  std::string changelog;
  std::string force_message;

  friend bool operator==(const ClientVersionInfo&, const ClientVersionInfo&) = default;
};

// The release policy of one platform, as the service sends it and as the release cache holds
// it. A missing key and a null value both read as absent.
struct PlatformRelease {
  std::string platform;
  std::optional<std::string> release_platform;  // "{platform}-{arch}"
  bool available = false;
  std::optional<std::string> latest_version;
  std::optional<std::string> min_version;
  std::optional<std::string> url;
  std::optional<std::string> changelog;

  friend bool operator==(const PlatformRelease&, const PlatformRelease&) = default;
};

// The breaker state of one API base.
enum class CircuitState { Closed, Open, HalfOpen };

// "closed", "open" or "half_open".
std::string_view circuit_state_text(CircuitState state);

// One API base with its health. Health is never saved: entries from the cache or the built-in
// lists start fresh.
struct ManagedEndpoint {
  ApiEndpoint endpoint;
  std::optional<std::uint64_t> latency_ms;
  std::optional<MonotonicTime> last_failure;
  std::uint32_t consecutive_failures = 0;
  CircuitState state = CircuitState::Closed;
};

}  // namespace endpoint_manager

template <>
struct base::json::Fields<endpoint_manager::ApiEndpoint> {
  using T = endpoint_manager::ApiEndpoint;
  static constexpr auto list = std::make_tuple(field("url", &T::url), field("region", &T::region),
                                               field("priority", &T::priority));
};

template <>
struct base::json::Fields<endpoint_manager::ClientVersionInfo> {
  using T = endpoint_manager::ClientVersionInfo;
  static constexpr auto list =
      std::make_tuple(field("latest_version", &T::latest_version),
                      field("min_version", &T::min_version), field("update_url", &T::update_url),
                      field("changelog", &T::changelog), field("force_message", &T::force_message));
};

template <>
struct base::json::Fields<endpoint_manager::PlatformRelease> {
  using T = endpoint_manager::PlatformRelease;
  static constexpr auto list = std::make_tuple(
      field("platform", &T::platform), field("release_platform", &T::release_platform),
      field("available", &T::available), field("latest_version", &T::latest_version),
      field("min_version", &T::min_version), field("url", &T::url),
      field("changelog", &T::changelog));
};
