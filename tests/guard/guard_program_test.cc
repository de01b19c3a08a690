// The guard program as a process: its argument table, the status query, the one-shot
// release, and the recovery after the watched process ends.
#include <gtest/gtest.h>

#include <thread>

#include "platform/process.h"
#include "platform/system_info.h"
#include "proxy_common/lease.h"
#include "tests/support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Sandbox;

// Runs the real guard executable as a child process and judges it by its exit code, its two output
// streams and the files it leaves in a sandbox. One-shot calls go through run_guard, which starts
// the guard, reads both pipes to their end and then waits for the exit. The recovery test drives
// the steps itself, because the watched process may end only after the guard has announced that it
// is ready. The last test starts the guard from a shell to give it an output nobody reads.
struct Ran {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A failed read ends the loop just like an empty chunk, and the text gathered so far is returned,
// so an error looks like the end of the output.
std::string read_all(platform::Pipe& pipe) {
  std::string all;
  // The bound of 1000 reads ends the loop even if the writer never stops.
  for (int i = 0; i < 1000; ++i) {
    auto chunk = pipe.read_some();
    if (!chunk || chunk->empty()) break;
    all += *chunk;
  }
  return all;
}

// The sandbox's environment is passed on so that the guard works on the sandbox's proxy store and
// not on the machine's settings. The caller owns the child and has to wait for it.
platform::Child start_guard(const Sandbox& sandbox, std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.stdout_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kPipe;
  options.environment = sandbox.environment();
  auto child = platform::spawn({.program = sandbox.guard_path(), .args = std::move(args)}, options);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return std::move(*child);
}

// Waits at most `limit` for the guard to end.
int exit_within(platform::Child& child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Two layers are unpacked: the outer one is empty when the query itself failed, the inner one
    // while the process is still running.
    if (auto code = child.try_wait(); code && code->has_value()) return **code;
    std::this_thread::sleep_for(5ms);
  }
  (void)child.terminate();
  (void)child.wait();
  // The overdue child has been ended and reaped by now, so it does not outlive the test. The value
  // differs from the exit codes 0 and 1 that the tests expect.
  return -1;
}

// The pipes are read before the wait because a child blocked on a full pipe would not exit. The
// five seconds therefore start only once both reads are over.
Ran run_guard(const Sandbox& sandbox, std::vector<std::string> args) {
  auto child = start_guard(sandbox, std::move(args));
  Ran ran;
  ran.out = read_all(child.stdout_pipe());
  ran.err = read_all(child.stderr_pipe());
  ran.exit_code = exit_within(child, 5s);
  return ran;
}

// A process that ran and has been reaped, so that its number names no process.
std::string ended_pid() {
  auto child = platform::spawn({.program = "true"}, {});
  (void)child->wait();
  return std::to_string(child->pid());
}

TEST(GuardProgram, ArgumentTable) {
  Sandbox sandbox;
  const auto lease = (sandbox.root() / "d" / "proxy-owner.json").string();
  std::filesystem::create_directories(sandbox.root() / "d");
  // The log belongs next to the lease file, which is why the directory is created beforehand and
  // why a call without a lease path leaves no log.
  const auto log = sandbox.root() / "d" / "proxy-recovery.log";
  const std::string failed = "Tidemark proxy recovery failed: ";
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool logged;
  };
  // Rows with fewer than three arguments fail before a lease path is known and are not logged.
  // 4294967296 is one more than 32 bits hold and is refused like text, while a leading plus is
  // accepted, so the last row gets as far as looking up the process. A --status with an extra
  // argument, or a --release without one, is treated as a parent PID.
  const Case cases[] = {
      {{}, failed + "Missing parent PID\n", false},
      {{"--status", "x"}, failed + "Missing parent PID\n", false},
      {{"--release"}, failed + "Missing parent PID\n", false},
      {{"--release", "nocolon"}, "Expected host:port\n", false},
      {{"--release", "h:0"}, "Expected host:port\n", false},
      {{"--release", ":80"}, "Expected host:port\n", false},
      {{"--release", "h:70000"}, "Expected host:port\n", false},
      {{"1"}, failed + "Missing owner\n", false},
      {{"1", "o"}, failed + "Missing lease path\n", false},
      {{"-1", "o", lease}, failed + "Missing parent PID\n", true},
      {{"12a", "o", lease}, failed + "Missing parent PID\n", true},
      {{"4294967296", "o", lease}, failed + "Missing parent PID\n", true},
      {{"1", "o", lease, "x"}, failed + "Unexpected argument\n", true},
      {{"+" + ended_pid(), "o", lease}, failed + "No such process (os error 3)\n", true},
  };
  for (const auto& c : cases) {
    // Removes the log of the row before, which would otherwise pass for this row's.
    std::filesystem::remove(log);
    const Ran ran = run_guard(sandbox, c.args);
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(ran.exit_code, 1) << label;
    EXPECT_EQ(ran.out, "") << label;
    EXPECT_EQ(ran.err, c.err) << label;
    ASSERT_EQ(std::filesystem::exists(log), c.logged) << label;
    if (c.logged) {
      // Both texts share the reason and differ in their prefix: "Tidemark proxy recovery failed:
      // Unexpected argument" on stderr becomes "Proxy recovery failed: Unexpected argument" in the
      // log. Comparing the whole file also rules out a second line.
      EXPECT_EQ(testing_support::read_file(log),
                "Proxy recovery failed: " + c.err.substr(failed.size()));
    }
  }
}

TEST(GuardProgram, RecoveryLogIsEmptiedOnlyPastItsLimit) {
  Sandbox sandbox;
  const auto log = sandbox.root() / "proxy-recovery.log";
  const std::vector<std::string> failing = {"1", "o", (sandbox.root() / "lease").string(), "x"};
  const std::string line = "Proxy recovery failed: Unexpected argument\n";
  // Exactly 1,048,576 bytes is still within the limit, so the first run appends its line. That
  // takes the file past the limit, and the second run empties it before writing, leaving one line.
  testing_support::write_file(log, std::string(1'048'576, 'a'));
  run_guard(sandbox, failing);
  EXPECT_EQ(std::filesystem::file_size(log), 1'048'576 + line.size());
  run_guard(sandbox, failing);
  EXPECT_EQ(testing_support::read_file(log), line);
}

TEST(GuardProgram, StatusAndRelease) {
  Sandbox sandbox;
  Ran status = run_guard(sandbox, {"--status"});
  EXPECT_EQ(status.exit_code, 0);
  // With nothing stored yet, the query succeeds and reports a disabled proxy instead of an error.
  EXPECT_EQ(status.out, "{\"enable\":false,\"host\":\"\",\"port\":0}\n");

  sandbox.set_proxy_store(3, "[::1]:8080", "b");
  status = run_guard(sandbox, {"--status"});
  EXPECT_EQ(status.out, "{\"enable\":true,\"host\":\"::1\",\"port\":8080}\n");

  // Stored hosts are read without brackets, so a bracketed target matches nothing.
  Ran release = run_guard(sandbox, {"--release", "[::1]:8080"});
  // A target that matches nothing is still a success, and the store stays as it was.
  EXPECT_EQ(release.exit_code, 0);
  EXPECT_EQ(release.out + release.err, "");
  EXPECT_EQ(sandbox.proxy_store(), R"({"flags":3,"proxy_server":"[::1]:8080","proxy_bypass":"b"})");
  // The last colon separates host and port, so this reads as host ::1 and port 8080, with the plus
  // sign accepted. That equals the stored host once its brackets are gone.
  release = run_guard(sandbox, {"--release", "::1:+8080"});
  EXPECT_EQ(release.exit_code, 0);
  // A release does more than drop the flag from 3 to 1: it also replaces the server and empties
  // the bypass list.
  EXPECT_EQ(sandbox.proxy_store(),
            R"({"flags":1,"proxy_server":"127.0.0.1:10808","proxy_bypass":""})");

  testing_support::write_file(sandbox.host_root() / "inet" / "fail-query", "5");
  status = run_guard(sandbox, {"--status"});
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(status.err, "读取 Windows 连接代理失败: Input/output error (os error 5)\n");
}

TEST(GuardProgram, RecoversOnlyItsOwnLeaseAfterTheParentEnds) {
  const std::string own = "77-123";
  const std::string on = R"({"flags":3,"proxy_server":"127.0.0.1:1080","proxy_bypass":"x"})";
  const std::string off = R"({"flags":1,"proxy_server":"127.0.0.1:10808","proxy_bypass":""})";
  struct Case {
    const char* name;
    std::optional<proxy_common::Lease> lease;
    std::string proxy_after;
    bool lease_stays;
  };
  // The owner has to match before anything is touched. The proxy is then released only if the
  // store still names the lease's host and port, so 1081 against the stored 1080 leaves it on. An
  // own lease is removed in either case, unless its last field is true.
  const Case cases[] = {
      {"own", proxy_common::Lease{own, "127.0.0.1", 1080, false}, off, false},
      {"own with kill switch", proxy_common::Lease{own, "127.0.0.1", 1080, true}, off, true},
      {"another owner", proxy_common::Lease{"78-1", "127.0.0.1", 1080, false}, on, true},
      {"own, proxy moved on", proxy_common::Lease{own, "127.0.0.1", 1081, false}, on, false},
      {"no lease", std::nullopt, on, false},
  };
  for (const auto& c : cases) {
    Sandbox sandbox;
    sandbox.set_proxy_store(3, "127.0.0.1:1080", "x");
    if (c.lease)
      testing_support::write_file(sandbox.lease_path(), proxy_common::lease_to_json(*c.lease));
    // Thirty seconds outlast the steps below, so the parent ends only when the test ends it.
    auto parent = platform::spawn({.program = "sleep", .args = {"30"}}, {});
    ASSERT_TRUE(parent);
    auto guard =
        start_guard(sandbox, {std::to_string(parent->pid()), own, sandbox.lease_path().string()});
    // Without this wait the parent could be gone before the guard looks it up, and the guard would
    // fail with "No such process" instead of recovering.
    ASSERT_EQ(guard.stdout_pipe().read_line(5s).value_or("(none)"), "ready") << c.name;

    ASSERT_TRUE(parent->terminate());
    // Until it is reaped, an ended child still holds its process number as a zombie.
    ASSERT_TRUE(parent->wait());
    EXPECT_EQ(exit_within(guard, 1s), 0) << c.name;
    EXPECT_EQ(sandbox.proxy_store(), c.proxy_after) << c.name;
    EXPECT_EQ(std::filesystem::exists(sandbox.lease_path()), c.lease_stays) << c.name;
    // A recovery that succeeds, or finds nothing to do, leaves no log.
    EXPECT_FALSE(std::filesystem::exists(sandbox.app_data_dir() / "proxy-recovery.log")) << c.name;
  }
}

TEST(GuardProgram, AReadinessLineNobodyReadsIsReportedAndLogged) {
  Sandbox sandbox;
  const auto lease = sandbox.root() / "proxy-owner.json";
  const auto status = sandbox.root() / "status";
  // The reader of the guard's output (":") is gone before the guard starts writing.
  const std::string script = R"({ sleep 0.5; "$0" "$1" "$2" "$3"; echo $? > "$4"; } | :)";
  // The guard is told to watch this test process, which stays alive, so only the failed write can
  // make it end.
  auto ran = platform::run_to_completion(
      {.program = "sh",
       .args = {"-c", script, sandbox.guard_path().string(),
                std::to_string(platform::current_process_id()), "o", lease.string(),
                status.string()},
       .timeout = 10s});
  ASSERT_TRUE(ran) << ran.error();
  // A guard killed by SIGPIPE would leave 141 here, which is 128 + 13; a 1 shows that it saw the
  // write error and reported it itself.
  EXPECT_EQ(testing_support::read_file(status), "1\n");
  // Only stdout goes into the pipeline, so the guard's stderr still reaches the test.
  EXPECT_EQ(ran->err, "Tidemark proxy recovery failed: Broken pipe (os error 32)\n");
  EXPECT_EQ(testing_support::read_file(sandbox.root() / "proxy-recovery.log"),
            "Proxy recovery failed: Broken pipe (os error 32)\n");
}

}  // namespace
