#pragma once
// The one-off start-up pass of the endpoint manager and the health probes of the API bases.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime.h"
#include "src/endpoint_manager/endpoint_manager.h"

namespace endpoint_manager {

inline constexpr std::chrono::seconds kDetectionTimeout{3};
inline constexpr std::chrono::seconds kProbeTimeout{5};
inline constexpr std::string_view kHealthPath = "/health";

struct ProbeJob {
  std::string url;
  std::shared_ptr<const http::Client> client;
  std::size_t position = 0;
  MonotonicTime started;
};

struct ProbeResult {
  std::size_t position = 0;
  std::optional<std::uint64_t> latency_ms;  // present when the probe succeeded
};

// Sets is_china_network: true when the mainland portal answers 2xx within 3 s and the
// generate-204 check does not.
base::rt::Task<void> detect_china_network(EndpointManager& manager);
// The same against the given portal and generate-204 URLs.
base::rt::Task<void> detect_china_network(EndpointManager& manager, std::string portal_url,
                                          std::string connectivity_url);

// GET "{url}/health"; a 2xx within 5 s gives the time to the response head in whole
// milliseconds.
base::rt::Task<ProbeResult> probe_endpoint_health(ProbeJob job);

// Probes every entry at once, applies the results in list order and saves the cache.
base::rt::Task<void> probe_all_endpoints(EndpointManager& manager);

// The start-up pass on a manager whose lock the caller holds.
base::rt::Task<void> run_startup_pass(EndpointManager& manager);

}  // namespace endpoint_manager
