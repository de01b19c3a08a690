// Network detection and the health probe pass against the stand-in service.
#include "src/endpoint_manager/startup.h"

#include <gtest/gtest.h>

#include "src/endpoint_manager/circuit_breaker.h"
#include "tests/support/sandbox.h"
#include "tests/support/stand_in_service.h"

namespace endpoint_manager {
namespace {

using base::json::Value;

class StartupTest : public ::testing::Test {
 protected:
  EndpointManager manager_with(const std::vector<std::string>& bases) {
    EndpointManager manager = endpoint_manager_new(sandbox.app_data_dir() / "endpoint_cache.json");
    std::vector<ApiEndpoint> list;
    for (const std::string& url : bases) list.push_back({url, "global", 1});
    manager.endpoints = managed_endpoints_from(list);
    return manager;
  }

  testing_support::Sandbox sandbox;
  testing_support::StandInService service;
  base::rt::Runtime runtime;
};

TEST_F(StartupTest, MainlandNetworkOnlyWhenThePortalAnswersAndTheCheckDoesNot) {
  const std::string live = "https://" + service.host();
  const std::string dead = "https://" + std::string(testing_support::kDeadHost);
  // An error status does not count as an answer from the portal: with the check dead as well, the
  // result is false, not true.
  service.reply("/forbidden", {{"status", Value(403)}});
  // The delay is half a second longer than the 3 s the check is allowed, so this 204 comes too
  // late to count.
  service.reply("/slow_204", {{"delay_ms", Value(3500)}, {"status", Value(204)}});
  struct Case {
    const char* what;
    std::string portal;
    std::string check;
    bool china;
  };
  const Case cases[] = {
      {"both reachable", live + "/", live + "/generate_204", false},
      {"check times out after 3 s", live + "/", live + "/slow_204", true},
      {"check unreachable", live + "/", dead + "/generate_204", true},
      {"portal forbidden", live + "/forbidden", dead + "/generate_204", false},
      {"no network", dead + "/", dead + "/generate_204", false},
  };
  for (const Case& c : cases) {
    EndpointManager manager = manager_with({});
    // Starts from the opposite of the expected value, so a detection that leaves the flag
    // untouched fails in each row.
    manager.is_china_network = !c.china;
    const auto started = std::chrono::steady_clock::now();
    base::rt::block_on(runtime, detect_china_network(manager, c.portal, c.check));
    EXPECT_EQ(manager.is_china_network, c.china) << c.what;
    // The bound lies between the 3000 ms limit and the 3500 ms reply, so waiting for the slow
    // answer would fail even if the flag came out right.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3400))
        << c.what;
  }
}

TEST_F(StartupTest, ProbePassAppliesResultsInListOrderAndSavesTheCache) {
  service.reply("/down/api/v1/health", {{"status", Value(503)}});
  const std::string down = service.base("/down");
  const std::string half_open = "https://" + std::string(testing_support::kDeadHost) + "/api/v1";
  const std::string recovering = service.base("/up");
  // The extra slash is kept when the health path is added, which gives the double slash looked for
  // in the request log below.
  const std::string slashed = service.base("/s") + "/";
  EndpointManager manager = manager_with({down, half_open, recovering, slashed});
  // An old measurement that the failed probe has to clear.
  manager.endpoints[0].latency_ms = 7;
  // One failure is enough to reopen a half-open base, whereas the closed base at index 0 stays
  // closed after its first.
  manager.endpoints[1].state = CircuitState::HalfOpen;
  manager.endpoints[2].state = CircuitState::Open;
  manager.endpoints[2].consecutive_failures = 5;
  // Stamped with the current time: an open base is probed even when its last failure is only an
  // instant old, and one success closes it and wipes both the count and the time.
  manager.endpoints[2].last_failure = std::chrono::steady_clock::now();

  base::rt::block_on(runtime, probe_all_endpoints(manager));

  const auto& e = manager.endpoints;
  EXPECT_FALSE(e[0].latency_ms.has_value());
  EXPECT_EQ(e[0].consecutive_failures, 1u);
  EXPECT_EQ(e[0].state, CircuitState::Closed);
  EXPECT_EQ(e[1].state, CircuitState::Open);
  EXPECT_EQ(e[1].consecutive_failures, 1u);
  EXPECT_TRUE(e[2].latency_ms.has_value());
  EXPECT_EQ(e[2].state, CircuitState::Closed);
  EXPECT_EQ(e[2].consecutive_failures, 0u);
  EXPECT_FALSE(e[2].last_failure.has_value());
  EXPECT_TRUE(e[3].latency_ms.has_value());
  const std::vector<std::string> requests = service.requests();
  // The service is asked for its log because a measured latency alone would not show which path
  // was requested.
  EXPECT_NE(std::find(requests.begin(), requests.end(), "GET /s/api/v1//health"), requests.end());
  EXPECT_TRUE(std::filesystem::exists(manager.cache_path));

  // An empty list probes nothing and still writes the cache.
  std::filesystem::remove(manager.cache_path);
  // Both managers share one cache path in the sandbox, so the file of the first pass had to be
  // removed or it would satisfy the last check by itself.
  EndpointManager empty = manager_with({});
  base::rt::block_on(runtime, probe_all_endpoints(empty));
  EXPECT_TRUE(std::filesystem::exists(empty.cache_path));
}

}  // namespace
}  // namespace endpoint_manager
