// A client that dies with the proxy set: its guard turns the proxy off through WinINet and
// removes the lease.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/text.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/proxy_store.h"
#include "platform/system_info.h"

namespace {

using namespace std::chrono_literals;

TEST(GuardUnderWine, TurnsTheProxyOffAfterTheClientDies) {
  auto local = platform::local_app_data_folder();
  ASSERT_TRUE(local);
  const auto dir = *local / ("guard-scenario-" + std::to_string(platform::current_process_id()));
  std::filesystem::create_directories(dir);
  const auto lease = dir / "proxy-owner.json";
  ASSERT_TRUE(
      platform::set_per_connection_proxy({.flags = 1, .proxy_server = "", .proxy_bypass = ""}));

  auto client = platform::run_to_completion(
      {.program = base::path_from_os_text(NORTWICK_STAND_IN_CLIENT),
       .args = {NORTWICK_GUARD_EXE, base::path_to_os_text(lease), "18765"},
       .timeout = 30s});
  ASSERT_TRUE(client) << client.error();
  ASSERT_EQ(client->exit_code, 0) << client->err;
  // Standard output of the stand-in is in text mode: "set" ends with "\r\n".
  EXPECT_EQ(client->out, "set\r\n");

  // The guard acts once the client's process has ended; wait for the proxy to go off.
  platform::PerConnectionProxy seen;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto now = platform::query_per_connection_proxy();
    ASSERT_TRUE(now) << now.error();
    seen = *now;
    if (!(seen.flags & platform::kProxyTypeProxy) && !std::filesystem::exists(lease)) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(seen.flags & platform::kProxyTypeProxy);
  // The off value: the server text stays written as 127.0.0.1:10808. (Wine keeps no bypass
  // list, so the empty bypass of the off value cannot be told apart there.)
  EXPECT_EQ(seen.proxy_server, "127.0.0.1:10808");
  EXPECT_FALSE(std::filesystem::exists(lease));
  EXPECT_FALSE(std::filesystem::exists(dir / "proxy-recovery.log"));
  std::filesystem::remove_all(dir);
}

}  // namespace
