#pragma once
// Ranking of the API bases and the per-base circuit breaker.
//
// A base opens on its third failure in a row (or on any failure while half-open), becomes
// half-open when a ranking pass finds 30 quiet seconds since its last failure, and closes only
// on a successful health probe.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "src/endpoint_manager/endpoint_manager.h"

namespace endpoint_manager {

inline constexpr std::chrono::seconds kHalfOpenAfter{30};
// A closed base opens once its failure count is greater than this.
inline constexpr std::uint32_t kFailuresBeforeOpen = 2;
inline constexpr std::string_view kPreferredRegionChina = "cn";
inline constexpr std::string_view kPreferredRegionGlobal = "global";

// The breaker view of one entry.
struct EndpointStatus {
  std::string url;
  std::string region;
  std::uint8_t priority = 0;
  std::string state;  // "closed", "open" or "half_open"
  std::optional<std::uint64_t> latency_ms;
  std::uint32_t consecutive_failures = 0;
};

// The url of the base to use now, or nothing for an empty list. Moves open entries whose last
// failure is at least 30 whole seconds before `now` to half-open.
std::optional<std::string> best_endpoint_url(EndpointManager& manager, MonotonicTime now);

// True when `a` ranks before `b`: preferred region, then priority, then latency (unmeasured
// last).
bool endpoint_order(const ManagedEndpoint& a, const ManagedEndpoint& b,
                    std::string_view preferred_region);

void record_endpoint_failure(ManagedEndpoint& entry, MonotonicTime now);
void record_endpoint_success(ManagedEndpoint& entry);

EndpointStatus endpoint_status_from(const ManagedEndpoint& entry);

}  // namespace endpoint_manager

template <>
struct base::json::Fields<endpoint_manager::EndpointStatus> {
  using T = endpoint_manager::EndpointStatus;
  static constexpr auto list = std::make_tuple(
      field("url", &T::url), field("region", &T::region), field("priority", &T::priority),
      field("state", &T::state), field("latency_ms", &T::latency_ms),
      field("consecutive_failures", &T::consecutive_failures));
};
