// The tracker of machine commands that `get_machine_state` waits on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "base/runtime.h"
#include "src/lib/machine_state.h"

namespace {

using namespace std::chrono_literals;
using base::rt::Runtime;
using base::rt::Task;
using nortwick::MachineCommands;

Runtime::Options one_worker() {
  Runtime::Options options;
  options.worker_threads = 1;
  return options;
}

// Waits on the tracker and records how long it took and how many were still running.
struct Waited {
  std::chrono::steady_clock::duration took{};
  std::size_t still_running = 0;
};

Task<Waited> wait(MachineCommands& tracker, std::uint64_t upto, std::chrono::milliseconds limit) {
  const auto began = std::chrono::steady_clock::now();
  co_await tracker.wait_for(upto, limit);
  co_return Waited{std::chrono::steady_clock::now() - began, tracker.running_up_to(upto)};
}

Task<int> answer_now() {
  co_return 7;
}

TEST(MachineCommands, AWaitEndsWhenTheEarlierCommandsHaveEndedOrAtItsBound) {
  // One worker: a parked wait must leave it free for other tasks.
  Runtime runtime(one_worker());
  MachineCommands tracker;

  // Nothing before it: at once.
  EXPECT_EQ(base::rt::block_on(runtime, wait(tracker, tracker.received(), 5s)).still_running, 0u);

  const std::uint64_t first = tracker.begin();
  const std::uint64_t second = tracker.begin();
  auto waiting = base::rt::spawn_future(runtime, wait(tracker, first, 5s));
  EXPECT_EQ(base::rt::block_on(runtime, answer_now()), 7);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  // A command that came after the wait does not hold it up.
  const std::uint64_t later = tracker.begin();
  tracker.end(first);
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiting.get().still_running, 0u);
  EXPECT_EQ(tracker.running(), 2u);

  // Cut at the bound, counting only its own earlier commands that still run.
  const Waited cut = base::rt::block_on(runtime, wait(tracker, later, 300ms));
  EXPECT_GE(cut.took, 290ms);
  EXPECT_LT(cut.took, 3s);
  EXPECT_EQ(cut.still_running, 2u);
  tracker.end(second);
  tracker.end(later);
  EXPECT_EQ(tracker.running(), 0u);
}

TEST(MachineCommands, OnlyTheNamedCommandsAreMachineCommands) {
  for (const char* name :
       {"start_vpn", "stop_vpn", "start_xray", "stop_xray", "restart_xray_process", "set_proxy",
        "clear_proxy", "enable_kill_switch", "disable_kill_switch", "apply_relay_delta"}) {
    EXPECT_TRUE(nortwick::is_machine_command(name)) << name;
  }
  for (const char* name : {"get_machine_state", "is_vpn_running", "get_system_proxy_info",
                           "get_xray_stats", "probe_tunnel", "Set_proxy"}) {
    EXPECT_FALSE(nortwick::is_machine_command(name)) << name;
  }
}

}  // namespace
