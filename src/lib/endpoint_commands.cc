/*
 * Serves the page's endpoint requests from one shared endpoint manager, which the dispatcher
 * places in the arguments. Each body awaits the manager's mutex, works on the manager and turns
 * the result into JSON. The two plain reads copy their result out and unlock before answering,
 * while probing, refreshing and failure reports keep the lock until they finish.
 */
#include "src/lib/endpoint_commands.h"

#include <chrono>

#include "base/json_record.h"
#include "src/endpoint_manager/circuit_breaker.h"
#include "src/endpoint_manager/endpoint_cache.h"
#include "src/endpoint_manager/endpoint_manager.h"
#include "src/endpoint_manager/remote_list.h"
#include "src/endpoint_manager/startup.h"

namespace nortwick {

namespace em = endpoint_manager;

base::rt::Task<Answer> cmd_get_api_base_url(shell::App&, Args args) {
  em::EndpointManagerState& state = *args.endpoint_manager;
  std::optional<std::string> url;
  {
    auto guard = co_await state.mutex.lock();
    url = em::best_endpoint_url(state.manager, std::chrono::steady_clock::now());
  }
  // An empty result means no endpoint could be chosen, and the page gets an error instead of a
  // null URL.
  if (!url) co_return base::fail(std::string(kNoApiEndpoint));
  co_return shell::Value(std::move(*url));
}

base::rt::Task<Answer> cmd_report_api_failure(shell::App&, Args args) {
  const std::string& url = args.text("url");
  em::EndpointManagerState& state = *args.endpoint_manager;
  auto guard = co_await state.mutex.lock();
  // URLs are compared exactly and only the first match is charged with the failure. An unknown URL
  // changes no entry, yet the cache is still saved and the answer is still null.
  for (em::ManagedEndpoint& entry : state.manager.endpoints) {
    if (entry.endpoint.url == url) {
      em::record_endpoint_failure(entry, std::chrono::steady_clock::now());
      break;
    }
  }
  em::save_endpoint_cache(state.manager);
  co_return shell::Value(nullptr);
}

base::rt::Task<Answer> cmd_probe_endpoints(shell::App&, Args args) {
  em::EndpointManagerState& state = *args.endpoint_manager;
  auto guard = co_await state.mutex.lock();
  // The lock stays held across this wait, so other endpoint commands queue behind a running probe,
  // and the statuses below are read before another command can alter the entries.
  co_await em::probe_all_endpoints(state.manager);
  base::json::Array statuses;
  statuses.reserve(state.manager.endpoints.size());
  for (const em::ManagedEndpoint& entry : state.manager.endpoints) {
    statuses.push_back(base::json::to_value(em::endpoint_status_from(entry)));
  }
  co_return shell::Value(std::move(statuses));
}

base::rt::Task<Answer> cmd_get_endpoint_list(shell::App&, Args args) {
  em::EndpointManagerState& state = *args.endpoint_manager;
  std::vector<em::ApiEndpoint> list;
  {
    auto guard = co_await state.mutex.lock();
    list = em::api_endpoint_list(state.manager);
  }
  co_return base::json::to_value(list);
}

base::rt::Task<Answer> cmd_refresh_remote_endpoints(shell::App&, Args args) {
  em::EndpointManagerState& state = *args.endpoint_manager;
  auto guard = co_await state.mutex.lock();
  // Also awaited under the lock. The null answer carries no endpoints; cmd_get_endpoint_list reads
  // the resulting list.
  co_await em::refresh_from_remote(state.manager);
  co_return shell::Value(nullptr);
}

}  // namespace nortwick
