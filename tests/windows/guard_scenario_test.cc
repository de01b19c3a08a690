// A client that dies with the proxy set: its guard turns the proxy off through WinINet and
// removes the lease.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/text.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/proxy_store.h"
#include "platform/system_info.h"

namespace {

using namespace std::chrono_literals;

const std::filesystem::path kGuard = base::path_from_os_text(NORTWICK_GUARD_EXE);

platform::RunOutput run_guard(std::vector<std::string> args) {
  auto run =
      platform::run_to_completion({.program = kGuard, .args = std::move(args), .timeout = 30s});
  EXPECT_TRUE(run) << run.error();
  return run ? *run : platform::RunOutput{.exit_code = -1};
}

std::filesystem::path scratch_dir(const std::string& name) {
  auto local = platform::local_app_data_folder();
  EXPECT_TRUE(local);
  const auto dir = *local / (name + "-" + std::to_string(platform::current_process_id())) / L"ünï";
  std::filesystem::create_directories(dir);
  return dir;
}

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

TEST(GuardUnderWine, ReadyLineIsSixBytesAndTheEndOfTheClientIsSeen) {
  const auto dir = scratch_dir("guard-ready");
  auto client = platform::spawn(
      {.program = base::path_from_os_text(NORTWICK_TEST_CHILD), .args = {"sleep"}}, {});
  ASSERT_TRUE(client) << client.error();
  auto guard = platform::spawn({.program = kGuard,
                                .args = {std::to_string(client->pid()), "owner-1",
                                         base::path_to_os_text(dir / "proxy-owner.json")}},
                               {.stdout_mode = platform::Stdio::kPipe, .new_session = true});
  ASSERT_TRUE(guard) << guard.error();
  std::string ready;
  while (ready.size() < 6) {
    auto part = guard->stdout_pipe().read_some(6 - ready.size());
    ASSERT_TRUE(part) << part.error();
    if (part->empty()) break;
    ready += *part;
  }
  EXPECT_EQ(ready, "ready\n");
  ASSERT_TRUE(client->terminate());
  // No lease: nothing to do, exit 0.
  auto guard_end = guard->wait();
  ASSERT_TRUE(guard_end);
  EXPECT_EQ(*guard_end, 0);
  std::filesystem::remove_all(dir.parent_path());
}

TEST(GuardUnderWine, OneShotModesAndAGoneClient) {
  ASSERT_TRUE(platform::set_per_connection_proxy(
      {.flags = 3, .proxy_server = "127.0.0.1:18766", .proxy_bypass = ""}));
  auto status = run_guard({"--status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "{\"enable\":true,\"host\":\"127.0.0.1\",\"port\":18766}\n");

  auto bad = run_guard({"--release", "127.0.0.1:0"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "Expected host:port\n");
  auto elsewhere = run_guard({"--release", "127.0.0.1:18767"});
  EXPECT_EQ(elsewhere.exit_code, 0);
  auto still = platform::query_per_connection_proxy();
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->flags & platform::kProxyTypeProxy);
  // Under wine the off value is written but the refresh notification fails; on Windows the
  // release answers 0. Either way the proxy is off afterwards.
  auto released = run_guard({"--release", "127.0.0.1:18766"});
  if (released.exit_code != 0)
    EXPECT_NE(released.err.find("(os error 12018)"), std::string::npos) << released.err;
  auto off = platform::query_per_connection_proxy();
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->flags & platform::kProxyTypeProxy);
  EXPECT_EQ(off->proxy_server, "127.0.0.1:10808");

  // A client process that cannot be opened (no process has this id): logged beside the lease,
  // exit 1. (Wine still opens a process that has just ended, so an id of no process at all
  // stands in for it.)
  const auto dir = scratch_dir("guard-gone");
  const std::string pid = "4294967200";
  auto gone = run_guard({pid, "owner-1", base::path_to_os_text(dir / "proxy-owner.json")});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_TRUE(gone.err.starts_with("Tidemark proxy recovery failed: ")) << gone.err;
  auto log = platform::read_file_if_exists(dir / "proxy-recovery.log");
  ASSERT_TRUE(log && *log);
  EXPECT_TRUE((*log)->starts_with("Proxy recovery failed: ")) << **log;
  std::filesystem::remove_all(dir.parent_path());
}

}  // namespace
