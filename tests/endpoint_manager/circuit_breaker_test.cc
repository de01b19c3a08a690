// Ranking and the circuit breaker, on a clock of the test's own.
#include "src/endpoint_manager/circuit_breaker.h"

#include <gtest/gtest.h>

#include "base/json_record.h"

namespace endpoint_manager {
namespace {

using namespace std::chrono_literals;

// Test times are offsets from this fixed point, so nothing here sleeps or reads a real clock. The
// 1000 hours keep it well away from a default-constructed time.
const MonotonicTime kStart = MonotonicTime() + 1000h;

// A latency left at nullopt means "not measured", which ranking treats differently from a measured
// 0.
ManagedEndpoint entry(std::string url, std::string region = "global", std::uint8_t priority = 1,
                      std::optional<std::uint64_t> latency = std::nullopt) {
  ManagedEndpoint managed{ApiEndpoint{std::move(url), std::move(region), priority}};
  managed.latency_ms = latency;
  return managed;
}

EndpointManager manager_of(std::vector<ManagedEndpoint> entries, bool china = false) {
  EndpointManager manager;
  manager.endpoints = std::move(entries);
  manager.is_china_network = china;
  return manager;
}

TEST(CircuitBreakerTest, OpensOnTheThirdFailureAndHalfOpensAfterThirtyQuietSeconds) {
  EndpointManager manager = manager_of({entry("a")});
  // The reference points into the vector, so the list must not grow or shrink while it is used. It
  // also shows the state changes that best_endpoint_url makes through the manager.
  ManagedEndpoint& a = manager.endpoints[0];
  record_endpoint_failure(a, kStart);
  record_endpoint_failure(a, kStart + 1s);
  EXPECT_EQ(a.state, CircuitState::Closed);
  EXPECT_EQ(a.consecutive_failures, 2u);
  record_endpoint_failure(a, kStart + 2s);
  EXPECT_EQ(a.state, CircuitState::Open);

  // The only entry is still answered while open, and stays open for 29.9 s.
  EXPECT_EQ(best_endpoint_url(manager, kStart + 2s + 29900ms), "a");
  EXPECT_EQ(a.state, CircuitState::Open);
  // 32 s is exactly 30 s after the failure at 2 s, so the limit is inclusive. Asking for the best
  // endpoint is itself what moves the entry to half-open; the failure count stays at 3.
  EXPECT_EQ(best_endpoint_url(manager, kStart + 32s), "a");
  EXPECT_EQ(a.state, CircuitState::HalfOpen);
  EXPECT_EQ(a.consecutive_failures, 3u);

  // One failure on trial opens it again, and the quiet time restarts from that failure.
  record_endpoint_failure(a, kStart + 40s);
  EXPECT_EQ(a.state, CircuitState::Open);
  EXPECT_EQ(a.consecutive_failures, 4u);
  (void)best_endpoint_url(manager, kStart + 69s);
  // 69 s is 29 s after the failure at 40 s, one second short. Counted from the earlier failure at
  // 2 s it would be 67 s, and the entry would already be half-open.
  EXPECT_EQ(a.state, CircuitState::Open);

  // Set before the success to show that success clears the breaker's fields but leaves the
  // measured latency alone.
  a.latency_ms = 12;
  record_endpoint_success(a);
  EXPECT_EQ(a.state, CircuitState::Closed);
  EXPECT_EQ(a.consecutive_failures, 0u);
  EXPECT_FALSE(a.last_failure.has_value());
  EXPECT_EQ(a.latency_ms, 12u);
}

TEST(CircuitBreakerTest, HalfOpenEntriesAreCandidatesAndOpenOnesAreAvoided) {
  EndpointManager manager = manager_of({entry("a", "global", 0), entry("b", "global", 1)});
  // Three failures at the same instant are enough: the count opens the circuit, not the time
  // between them.
  for (int i = 0; i < 3; ++i) record_endpoint_failure(manager.endpoints[0], kStart);
  EXPECT_EQ(best_endpoint_url(manager, kStart + 10s), "b");
  // At 30 s the first entry turns half-open and is ranked in the same call, where priority 0 beats
  // 1.
  EXPECT_EQ(best_endpoint_url(manager, kStart + 30s), "a");

  // An open entry without a failure time never becomes half-open.
  manager.endpoints[0].state = CircuitState::Open;
  manager.endpoints[0].last_failure.reset();
  // Even 1000 s later there is no failure to measure the quiet time from, so the second entry
  // answers despite its lower rank.
  EXPECT_EQ(best_endpoint_url(manager, kStart + 1000s), "b");
  EXPECT_EQ(manager.endpoints[0].state, CircuitState::Open);
}

TEST(CircuitBreakerTest, RanksByRegionThenPriorityThenLatencyKeepingListOrder) {
  struct Case {
    const char* what;
    std::vector<ManagedEndpoint> entries;
    bool china;
    std::optional<std::string> best;
  };
  const Case cases[] = {
      {"empty list", {}, false, std::nullopt},
      {"preferred region beats priority",
       {entry("g", "global", 1), entry("c", "cn", 9)},
       true,
       "c"},
      {"region text is case-sensitive", {entry("C", "CN", 0), entry("c", "cn", 9)}, true, "c"},
      {"global preferred off the mainland",
       {entry("c", "cn", 0), entry("g", "global", 5)},
       false,
       "g"},
      {"lower priority first", {entry("p2", "global", 2), entry("p1", "global", 1)}, false, "p1"},
      {"measured before unmeasured",
       {entry("none"), entry("slow", "global", 1, 350), entry("zero", "global", 1, 0)},
       false,
       "zero"},
      {"unmeasured ranks last", {entry("none"), entry("slow", "global", 1, 350)}, false, "slow"},
      {"ties keep list order", {entry("first"), entry("second")}, false, "first"},
  };
  for (const Case& c : cases) {
    EndpointManager manager = manager_of(c.entries, c.china);
    EXPECT_EQ(best_endpoint_url(manager, kStart), c.best) << c.what;
  }

  // With every entry open, all are candidates and the ranking still decides.
  EndpointManager all_open = manager_of({entry("x", "global", 3), entry("y", "global", 2)});
  // Taken by reference so that the failures land in the manager's own entries.
  for (ManagedEndpoint& e : all_open.endpoints) {
    for (int i = 0; i < 3; ++i) record_endpoint_failure(e, kStart);
  }
  // Only 10 s have passed, so both are still open; priority 2 beats 3 although it stands second in
  // the list.
  EXPECT_EQ(best_endpoint_url(all_open, kStart + 10s), "y");
}

TEST(CircuitBreakerTest, StatusOfAFreshEntry) {
  EXPECT_EQ(base::json::to_text(endpoint_status_from(entry("https://h/api/v1"))),
            R"({"url":"https://h/api/v1","region":"global","priority":1,"state":"closed",)"
            R"("latency_ms":null,"consecutive_failures":0})");
}

}  // namespace
}  // namespace endpoint_manager
