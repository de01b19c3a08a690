/*
 * Chooses the API base to use and moves each base through its breaker states. The record functions
 * and the ranking share the same entries: a recorded failure stamps the time and may open an
 * entry, a later ranking pass turns it half-open, and a recorded success clears it. Ranking
 * therefore writes to the manager as well, and needs the same exclusive access as recording.
 */
#include "src/endpoint_manager/circuit_breaker.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

namespace endpoint_manager {
namespace {

bool quiet_long_enough(MonotonicTime last_failure, MonotonicTime now) {
  if (now < last_failure) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - last_failure) >= kHalfOpenAfter;
}

}  // namespace

std::optional<std::string> best_endpoint_url(EndpointManager& manager, MonotonicTime now) {
  if (manager.endpoints.empty()) return std::nullopt;
  const std::string_view preferred =
      manager.is_china_network ? kPreferredRegionChina : kPreferredRegionGlobal;

  // This pass runs before the candidates are collected, so an entry that has just become half-open
  // can be chosen in the same call.
  for (ManagedEndpoint& entry : manager.endpoints) {
    if (entry.state == CircuitState::Open && entry.last_failure &&
        quiet_long_enough(*entry.last_failure, now)) {
      entry.state = CircuitState::HalfOpen;
    }
  }

  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < manager.endpoints.size(); ++i) {
    if (manager.endpoints[i].state != CircuitState::Open) candidates.push_back(i);
  }
  // When every base is open, all of them are ranked, so a non-empty list still yields a url.
  if (candidates.empty()) {
    candidates.resize(manager.endpoints.size());
    std::iota(candidates.begin(), candidates.end(), std::size_t{0});
  }
  // Only indexes are sorted, so the manager's list keeps its order, and the stable sort lets that
  // order decide ties.
  std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
    return endpoint_order(manager.endpoints[a], manager.endpoints[b], preferred);
  });
  return manager.endpoints[candidates.front()].endpoint.url;
}

bool endpoint_order(const ManagedEndpoint& a, const ManagedEndpoint& b,
                    std::string_view preferred_region) {
  const bool a_preferred = a.endpoint.region == preferred_region;
  const bool b_preferred = b.endpoint.region == preferred_region;
  // Region outweighs priority: with "cn" preferred, a "cn" base of priority 5 ranks before a
  // "global" one of priority 1.
  if (a_preferred != b_preferred) return a_preferred;
  if (a.endpoint.priority != b.endpoint.priority) return a.endpoint.priority < b.endpoint.priority;
  constexpr std::uint64_t kUnmeasured = std::numeric_limits<std::uint64_t>::max();
  return a.latency_ms.value_or(kUnmeasured) < b.latency_ms.value_or(kUnmeasured);
}

void record_endpoint_failure(ManagedEndpoint& entry, MonotonicTime now) {
  // The count stops at its maximum, because wrapping to 0 would make a failing base look healthy.
  if (entry.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) {
    ++entry.consecutive_failures;
  }
  // Stamped on every failure, so a base that fails while open starts its quiet period again.
  entry.last_failure = now;
  if (entry.consecutive_failures > kFailuresBeforeOpen || entry.state == CircuitState::HalfOpen) {
    entry.state = CircuitState::Open;
  }
}

void record_endpoint_success(ManagedEndpoint& entry) {
  entry.state = CircuitState::Closed;
  entry.consecutive_failures = 0;
  entry.last_failure = std::nullopt;
}

EndpointStatus endpoint_status_from(const ManagedEndpoint& entry) {
  return EndpointStatus{
      .url = entry.endpoint.url,
      .region = entry.endpoint.region,
      .priority = entry.endpoint.priority,
      .state = std::string(circuit_state_text(entry.state)),
      .latency_ms = entry.latency_ms,
      .consecutive_failures = entry.consecutive_failures,
  };
}

}  // namespace endpoint_manager
