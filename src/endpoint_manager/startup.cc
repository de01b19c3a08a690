/*
 * Runs the endpoint manager's start-up work as one task: load the cache, detect the network,
 * refresh the list from remote, then probe each base's health. endpoint_manager_startup takes the
 * manager's lock, at once if it is free, and the task keeps it until the whole pass is over.
 * Requests run on the blocking pool and their outcomes are written to the manager only after they
 * have all come back, so the probes themselves never touch it.
 */
#include "src/endpoint_manager/startup.h"

#include <utility>
#include <vector>

#include "shell/app.h"
#include "src/endpoint_manager/circuit_breaker.h"
#include "src/endpoint_manager/endpoint_cache.h"
#include "src/endpoint_manager/remote_list.h"
#include "src/endpoint_manager/service_settings.h"

namespace endpoint_manager {
namespace {

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

base::rt::Task<bool> reachable_by_head(std::shared_ptr<const http::Client> client,
                                       std::string url) {
  http::Request request;
  request.method = http::Method::Head;
  request.url = std::move(url);
  request.timeout = kDetectionTimeout;
  base::Result<http::Response> response =
      co_await http::send_on_blocking_pool(client, std::move(request));
  co_return response&& is_success(response->status);
}

// A probe that ends abnormally gives no result, which leaves its entry unchanged.
base::rt::Task<std::optional<ProbeResult>> guarded_probe(ProbeJob job) {
  try {
    co_return co_await probe_endpoint_health(std::move(job));
  } catch (...) {
    co_return std::nullopt;
  }
}

// Holding the state by shared_ptr keeps the manager and its mutex alive for as long as the task
// runs. Without a guard handed in, the task waits its turn for the lock.
base::rt::Task<void> startup_task(std::shared_ptr<EndpointManagerState> state,
                                  std::optional<base::rt::AsyncMutex::Guard> held) {
  if (!held) held.emplace(co_await state->mutex.lock());
  co_await run_startup_pass(state->manager);
}

}  // namespace

base::rt::Task<void> detect_china_network(EndpointManager& manager) {
  const ServiceSettings& settings = service_settings();
  return detect_china_network(manager, settings.region_portal_url, settings.connectivity_url);
}

base::rt::Task<void> detect_china_network(EndpointManager& manager, std::string portal_url,
                                          std::string connectivity_url) {
  std::vector<base::rt::Task<bool>> probes;
  probes.push_back(reachable_by_head(manager.client, std::move(portal_url)));
  probes.push_back(reachable_by_head(manager.client, std::move(connectivity_url)));
  const std::vector<bool> reachable = co_await base::rt::when_all(std::move(probes));
  // Both answers are needed: if neither host answers, as when offline, or if both do, the flag is
  // false.
  manager.is_china_network = reachable[0] && !reachable[1];
}

base::rt::Task<ProbeResult> probe_endpoint_health(ProbeJob job) {
  // Restarts the clock set when the job was built, so that a delay before this task runs does not
  // count as latency. Waiting for a pool thread still does.
  job.started = std::chrono::steady_clock::now();
  http::Request request;
  request.url = job.url + std::string(kHealthPath);
  request.timeout = kProbeTimeout;
  // The status and the arrival time of the head are enough, so the body is not read.
  request.read_body = false;
  const std::shared_ptr<const http::Client> client = job.client;
  base::Result<http::Response> response =
      co_await http::send_on_blocking_pool(client, std::move(request));
  ProbeResult result{.position = job.position};
  if (response && is_success(response->status)) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        response->head_received - job.started);
    // Clamped at zero because a negative count would turn into a huge unsigned one. An elapsed
    // time of 84.7 ms gives 84.
    result.latency_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  }
  co_return result;
}

base::rt::Task<void> probe_all_endpoints(EndpointManager& manager) {
  std::vector<base::rt::Task<std::optional<ProbeResult>>> probes;
  probes.reserve(manager.endpoints.size());
  for (std::size_t i = 0; i < manager.endpoints.size(); ++i) {
    probes.push_back(guarded_probe(ProbeJob{
        .url = manager.endpoints[i].endpoint.url,
        .client = manager.client,
        .position = i,
        .started = std::chrono::steady_clock::now(),
    }));
  }
  const std::vector<std::optional<ProbeResult>> results =
      co_await base::rt::when_all(std::move(probes));
  for (const std::optional<ProbeResult>& result : results) {
    // A probe that threw has no result, and its entry keeps its earlier latency and health.
    if (!result || result->position >= manager.endpoints.size()) continue;
    ManagedEndpoint& entry = manager.endpoints[result->position];
    entry.latency_ms = result->latency_ms;
    // This tests presence, not value: a latency of 0 ms is still a success.
    if (result->latency_ms) {
      record_endpoint_success(entry);
    } else {
      record_endpoint_failure(entry, std::chrono::steady_clock::now());
    }
  }
  save_endpoint_cache(manager);
}

base::rt::Task<void> run_startup_pass(EndpointManager& manager) {
  load_endpoint_cache(manager);
  co_await detect_china_network(manager);
  // The refresh may replace the list, so it comes before the probes, which would otherwise measure
  // bases that are about to go.
  co_await refresh_from_remote(manager);
  co_await probe_all_endpoints(manager);
}

base::rt::Task<void> endpoint_manager_startup(shell::App& app) {
  std::shared_ptr<EndpointManagerState> state = app.state().get<EndpointManagerState>();
  // The lambda captures nothing, so its task can safely outlive it.
  if (!state) return []() -> base::rt::Task<void> { co_return; }();
  std::optional<base::rt::AsyncMutex::Guard> held;
  // This function is no coroutine, so the lock is tried during the call itself, before the
  // returned task is run. A command that comes later then waits for the pass to finish.
  if (state->mutex.try_lock()) held.emplace(state->mutex, std::adopt_lock);
  return startup_task(std::move(state), std::move(held));
}

}  // namespace endpoint_manager
