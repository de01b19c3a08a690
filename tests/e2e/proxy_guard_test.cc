// The system proxy, the lease, the guard and the kill switch through a real nortwick-headless
// with the real guard and the stand-ins, crashes included.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include "proxy_common/lease.h"
#include "tests/support/answers.h"
#include "tests/support/harness.h"
#include "tests/support/loopback_listener.h"
#include "tools/fake_firewall/fake_firewall.h"

namespace {

using base::json::Array;
using base::json::Object;
using testing_support::error_of;
using testing_support::eventually;
using testing_support::Harness;
using testing_support::Sandbox;
using testing_support::Value;
using testing_support::value_of;
using namespace std::chrono_literals;

const std::string kOff = R"({"flags":1,"proxy_server":"127.0.0.1:10808","proxy_bypass":""})";
const std::string kDefault = R"({"flags":1,"proxy_server":"","proxy_bypass":""})";

// Succeeded, with nothing to say.
bool ok_null(const Value& answer) {
  // The value is looked at only when ok is true; an error answer stops at the flag.
  const Value* flag = answer.find("ok");
  return flag && flag->as_bool() && answer.find("value")->is_null();
}

Value set_proxy(Harness& app, const std::string& host, int port) {
  return app.call("set_proxy", Value(Object{{"host", Value(host)}, {"port", Value(port)}}));
}
Value enable_kill_switch(Harness& app, std::vector<std::string> nodes) {
  Array ips;
  for (auto& node : nodes) ips.emplace_back(node);
  return app.call("enable_kill_switch",
                  Value(Object{{"proxyPort", Value(10808)}, {"nodeIps", Value(ips)}}));
}

// Gives one pid for each start, in the order of the log. Guards that have ended stay in the list,
// so its size counts starts, [0] is the first guard and [1] the one started after it.
std::vector<int> guard_pids(const Harness& app) {
  std::vector<int> pids;
  static const std::regex kReady(R"(\[proxy-guard\] ready pid=(\d+)$)");
  for (const auto& line : app.log_lines()) {
    std::smatch match;
    if (std::regex_search(line, match, kReady)) pids.push_back(std::stoi(match[1]));
  }
  return pids;
}

// The `machine://changed` events seen so far.
std::size_t machine_reports(const Harness& app) {
  std::size_t count = 0;
  for (const auto& line : app.lines()) {
    // Compares the beginning of the raw line, which relies on "event" being written as its first
    // key.
    if (line.starts_with(R"({"event":"machine://changed")")) ++count;
  }
  return count;
}

bool logged(const Harness& app, const std::string& text) {
  for (const auto& line : app.log_lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Gone, or a zombie that only waits to be reaped.
bool has_ended(int pid) {
  // In "412 (guard) Z 1" the last ')' is at position 10 and the state letter at 12, hence close +
  // 2. The search runs from the end because the name in brackets may itself contain a ')'. Text
  // without a ')' counts as a process that is gone.
  const std::string stat = testing_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

std::vector<std::string> rule_names(const Sandbox& sandbox) {
  std::vector<std::string> names;
  const auto rules = fake_firewall::load_rules(sandbox.host_root());
  for (const auto& rule : *rules) names.push_back(rule.name);
  return names;
}

void add_rule(const Sandbox& sandbox, const std::string& name) {
  fake_firewall::run_netsh(sandbox.host_root(), {"advfirewall", "firewall", "add", "rule",
                                                 "name=" + name, "dir=out", "action=block"});
}

// No file gives nullopt. A file that exists is expected to parse, so this helper is for tests
// whose lease is intact.
std::optional<proxy_common::Lease> lease(const Sandbox& sandbox) {
  if (!std::filesystem::exists(sandbox.lease_path())) return std::nullopt;
  return *proxy_common::read_lease_json(testing_support::read_file(sandbox.lease_path()));
}

TEST(ProxyGuard, SetAndClearTheProxyUnderTheLease) {
  Sandbox sandbox;
  Harness app(sandbox);
  struct Refused {
    std::string host;
    int port;
  };
  // A bracketed IPv6 address, a ';', a space, an empty host, port 0 and a host of 254 characters.
  // The error repeats the input as host:port, for example "a;b:1".
  for (const auto& r : {Refused{"[::1]", 8080}, Refused{"a;b", 1}, Refused{"a b", 1},
                        Refused{"", 1}, Refused{"h", 0}, Refused{std::string(254, 'h'), 1}}) {
    EXPECT_EQ(error_of(set_proxy(app, r.host, r.port)),
              "无效的代理地址: " + r.host + ":" + std::to_string(r.port));
  }
  // The address is checked first: a refused call has neither started a guard nor written a lease.
  EXPECT_TRUE(guard_pids(app).empty());
  EXPECT_FALSE(std::filesystem::exists(sandbox.lease_path()));

  ASSERT_TRUE(ok_null(set_proxy(app, "127.0.0.1", 18080)));
  // Asking again for the same target succeeds and keeps the guard that runs; the log shows a
  // single start.
  ASSERT_TRUE(ok_null(set_proxy(app, "127.0.0.1", 18080)));
  EXPECT_EQ(guard_pids(app).size(), 1u);
  EXPECT_TRUE(logged(app,
                     "[nortwick_desktop_lib::proxy][INFO] [system-proxy] enabled=true "
                     "target=127.0.0.1:18080"));
  // The owner is the client's pid, a dash and digits. The whole file has to match, so further keys
  // would fail; without dial-up entries no connections are listed.
  const std::regex kLease(
      "\\{\"owner\":\"" + std::to_string(app.pid()) +
      "-\\d+\",\"host\":\"127\\.0\\.0\\.1\",\"port\":18080,\"kill_switch\":false\\}");
  EXPECT_TRUE(std::regex_match(testing_support::read_file(sandbox.lease_path()), kLease));
  EXPECT_EQ(
      std::filesystem::status(sandbox.lease_path()).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(
      sandbox.proxy_store(),
      R"({"flags":3,"proxy_server":"127.0.0.1:18080","proxy_bypass":"localhost;127.*;192.168.*;10.*;172.16.*;<local>"})");
  EXPECT_EQ(base::json::dump(value_of(app.call("get_system_proxy_info"))),
            R"({"enable":true,"host":"127.0.0.1","port":18080})");
  EXPECT_EQ(value_of(app.call("is_system_proxy_enabled")), Value(true));

  // A guard killed from outside while the lease is held runs again at once, with no change
  // asked for, and the page hears of it.
  (void)app.call("is_vpn_running");
  // Counted after a round trip that reads what was already written, so only a report that arrives
  // after the kill can raise the number.
  const std::size_t reports_before = machine_reports(app);
  ::kill(guard_pids(app)[0], SIGKILL);
  ASSERT_TRUE(eventually(
      [&] {
        (void)app.call("is_vpn_running");  // reads what the harness wrote meanwhile
        // Both are awaited together, because the log line of the new guard and the event for the
        // page need not arrive in the same moment.
        return guard_pids(app).size() == 2 && machine_reports(app) > reports_before;
      },
      5s));
  EXPECT_TRUE(has_ended(guard_pids(app)[0]));
  // Signal 0 sends nothing and only tests that the process exists.
  EXPECT_EQ(::kill(guard_pids(app)[1], 0), 0);
  EXPECT_TRUE(
      logged(app, "[proxy-guard] the guard ended while the lease is held; starting it again"));
  ASSERT_TRUE(ok_null(set_proxy(app, "127.0.0.1", 18080)));
  // The client has taken the restarted guard as its own, so a further set_proxy does not start a
  // third.
  EXPECT_EQ(guard_pids(app).size(), 2u);

  ASSERT_TRUE(ok_null(app.call("clear_proxy")));
  EXPECT_EQ(sandbox.proxy_store(), kOff);
  EXPECT_FALSE(std::filesystem::exists(sandbox.lease_path()));
  EXPECT_EQ(base::json::dump(value_of(app.call("get_system_proxy_info"))),
            R"({"enable":false,"host":"","port":0})");

  testing_support::write_file(sandbox.host_root() / "inet" / "fail-query", "5");
  EXPECT_EQ(error_of(app.call("is_system_proxy_enabled")),
            "读取系统代理状态失败: 读取 Windows 连接代理失败: Input/output error (os error 5)");
}

TEST(ProxyGuard, KilledClientGroupLeavesNoProxyBehind) {
  Sandbox sandbox;
  // The client leads its own process group, so the kill below reaches that group and not the test
  // program.
  Harness app(sandbox, {}, true, /*own_process_group=*/true);
  ASSERT_TRUE(ok_null(set_proxy(app, "127.0.0.1", 18081)));
  const int guard = guard_pids(app).at(0);

  // The negative pid addresses the group. SIGKILL cannot be caught, so the client has no chance to
  // clean up, and what follows is the guard's work.
  ASSERT_EQ(::kill(-app.pid(), SIGKILL), 0);
  EXPECT_TRUE(eventually(
      [&] {
        return sandbox.proxy_store() == kOff && !std::filesystem::exists(sandbox.lease_path());
      },
      1s));
  // The guard was not in the killed group; it ends once its work is done.
  EXPECT_TRUE(eventually([&] { return ::kill(guard, 0) != 0; }, 2s));
  EXPECT_FALSE(std::filesystem::exists(sandbox.app_data_dir() / "proxy-recovery.log"));
}

// A user whose link is a dial-up, PPPoE or VPN entry browses through that entry's own proxy
// settings: the proxy is set, read back and released on each entry as on the LAN connection,
// by the client and by the guard, and the lease names the entries.
TEST(ProxyGuard, TheProxyIsSetAndReleasedOnEveryDialUpEntry) {
  const std::string kEntryOff = R"({"flags":1,"proxy_server":"","proxy_bypass":""})";
  auto entry_store = [](const Sandbox& sandbox) {
    return testing_support::read_file(sandbox.host_root() / "inet" / "dial-up-connections.json");
  };
  // Parsed and written out again, so the comparison does not depend on the spacing in the file.
  auto entry_of = [&](const Sandbox& sandbox, const std::string& name) {
    return base::json::dump(*base::json::parse(entry_store(sandbox))->find(name));
  };
  auto with_entries = [&](const Sandbox& sandbox) {
    testing_support::write_file(sandbox.host_root() / "inet" / "dial-up-connections.json",
                                R"({"VPN 1":)" + kEntryOff + R"(,"宽带连接":)" + kEntryOff + "}");
  };
  const std::string ours =
      R"({"flags":3,"proxy_server":"127.0.0.1:18090","proxy_bypass":"localhost;127.*;192.168.*;10.*;172.16.*;<local>"})";
  // The entries start with an empty address but end as kOff, because the release writes the same
  // state to each entry as to the LAN connection.
  const std::string off = kOff;

  {
    Sandbox sandbox;
    with_entries(sandbox);
    Harness app(sandbox, {}, true, /*own_process_group=*/true);
    ASSERT_TRUE(ok_null(set_proxy(app, "127.0.0.1", 18090)));
    EXPECT_EQ(sandbox.proxy_store(), ours);
    EXPECT_EQ(entry_of(sandbox, "VPN 1"), ours);
    EXPECT_EQ(entry_of(sandbox, "宽带连接"), ours);
    EXPECT_EQ(lease(sandbox)->connections, (std::vector<std::string>{"VPN 1", "宽带连接"}));
    EXPECT_TRUE(logged(app, "[system-proxy] connection=宽带连接 enabled=true target=127.0.0.1:18090"));

    // An entry pointed elsewhere reads as not ours, so the watchdog sets the proxy again.
    const std::string elsewhere = R"({"flags":3,"proxy_server":"10.0.0.9:3128","proxy_bypass":""})";
    testing_support::write_file(sandbox.host_root() / "inet" / "dial-up-connections.json",
                                R"({"VPN 1":)" + ours + R"(,"宽带连接":)" + elsewhere + "}");
    // The LAN connection and the first entry still hold our proxy, yet the answer names the
    // foreign one. One deviating entry is enough for the whole to read as not ours.
    EXPECT_EQ(base::json::dump(value_of(app.call("get_system_proxy_info"))),
              R"({"enable":true,"host":"10.0.0.9","port":3128})");
    // Same target as before, but it must not be skipped as already done: this call puts the
    // changed entry back.
    ASSERT_TRUE(ok_null(set_proxy(app, "127.0.0.1", 18090)));
    EXPECT_EQ(base::json::dump(value_of(app.call("get_system_proxy_info"))),
              R"({"enable":true,"host":"127.0.0.1","port":18090})");

    // The disconnect releases each.
    ASSERT_TRUE(ok_null(app.call("clear_proxy")));
    EXPECT_EQ(sandbox.proxy_store(), off);
    EXPECT_EQ(entry_of(sandbox, "VPN 1"), off);
    EXPECT_EQ(entry_of(sandbox, "宽带连接"), off);

    // And so does the guard once the client is killed.
    ASSERT_TRUE(ok_null(set_proxy(app, "127.0.0.1", 18090)));
    ASSERT_EQ(::kill(-app.pid(), SIGKILL), 0);
    EXPECT_TRUE(eventually(
        [&] {
          // The lease, the LAN store and both entries are tested in one condition, so the wait
          // ends only when the guard has finished all four.
          return !std::filesystem::exists(sandbox.lease_path()) && sandbox.proxy_store() == off &&
                 entry_of(sandbox, "VPN 1") == off && entry_of(sandbox, "宽带连接") == off;
        },
        2s))
        << entry_store(sandbox);
  }
  {
    // A loopback proxy that a crashed run left on an entry is cleared at the next start.
    Sandbox sandbox;
    // Written before the client starts and without a lease, so the loopback address on the entry
    // is the only trace of the earlier run.
    testing_support::write_file(
        sandbox.host_root() / "inet" / "dial-up-connections.json",
        R"({"VPN 1":{"flags":3,"proxy_server":"127.0.0.1:10808","proxy_bypass":""}})");
    Harness app(sandbox);
    // Checked right after the constructor without a wait, so the clean-up has to be done by the
    // time the Harness is ready.
    EXPECT_TRUE(logged(app, "[startup-cleanup] 已清除残留的系统代理设置"));
    EXPECT_TRUE(logged(app, "[system-proxy] connection=VPN 1 disabled"));
    EXPECT_EQ(entry_of(sandbox, "VPN 1"), off);
  }
}

TEST(ProxyGuard, BusyOwnerLockTimesOutAndAKilledHolderFreesIt) {
  Sandbox sandbox;
  Harness app(sandbox);
  platform::SpawnOptions options;
  options.stdout_mode = platform::Stdio::kPipe;
  options.environment = sandbox.environment();
  // The holder keeps the lock for 15 s, longer than set_proxy is willing to wait, so the call has
  // to give up first.
  auto holder = platform::spawn({.program = testing_support::lock_holder_program(),
                                 .args = {sandbox.lease_path().string(), "15"}},
                                options);
  ASSERT_TRUE(holder);
  // The call may start only after "held" was read. Otherwise it could win the lock and the timeout
  // would not occur.
  ASSERT_EQ(holder->stdout_pipe().read_line(5s).value_or(""), "held");

  const auto start = std::chrono::steady_clock::now();
  // The call gets 20 s because the refusal itself takes about 10 s, as the bounds below show.
  const Value refused = app.call(
      "set_proxy", Value(Object{{"host", Value("127.0.0.1")}, {"port", Value(18082)}}), 20s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error_of(refused), "等待代理所有权锁失败: 258");
  EXPECT_GE(elapsed, 9500ms);
  EXPECT_LE(elapsed, 12s);
  // A timed-out call takes nothing over: there is no lease, and the store was never written.
  EXPECT_FALSE(std::filesystem::exists(sandbox.lease_path()));
  EXPECT_EQ(sandbox.proxy_store(), kDefault);

  ASSERT_TRUE(holder->terminate());
  // Waiting for the end of the holder makes sure that the lock is free before the second
  // measurement begins.
  ASSERT_TRUE(holder->wait());
  const auto freed = std::chrono::steady_clock::now();
  ASSERT_TRUE(ok_null(set_proxy(app, "127.0.0.1", 18082)));
  EXPECT_LE(std::chrono::steady_clock::now() - freed, 2s);
}

// A process of the test that holds the owner lock until it is ended (or `seconds` pass).
platform::Child hold_owner_lock(const Sandbox& sandbox, int seconds) {
  // Returns only after the holder has reported "held", so the caller can rely on the lock being
  // taken. The caller owns the returned process and ends it to free the lock.
  platform::SpawnOptions options;
  options.stdout_mode = platform::Stdio::kPipe;
  options.environment = sandbox.environment();
  auto holder = platform::spawn({.program = testing_support::lock_holder_program(),
                                 .args = {sandbox.lease_path().string(), std::to_string(seconds)}},
                                options);
  EXPECT_TRUE(holder);
  EXPECT_EQ(holder->stdout_pipe().read_line(5s).value_or(""), "held");
  return std::move(*holder);
}

bool has_id(const Value& message, const char* id) {
  const Value* got = message.find("id");
  return got && *got == Value(id);
}

TEST(ProxyGuard, TheMachineIsReportedOnlyOnceTheCommandsBeforeItHaveFinished) {
  Sandbox sandbox;
  Harness app(sandbox);
  const Value set_args(Object{{"host", Value("127.0.0.1")}, {"port", Value(18090)}});
  {
    // A set_proxy that waits for the owner lock: the report waits for it, however long the
    // lock is held within the bound.
    platform::Child holder = hold_owner_lock(sandbox, 15);
    // Both lines are sent without waiting for answers, and their order matters: the report has to
    // wait for the set_proxy that stands before it in the input.
    app.send(Value(Object{{"id", Value("set")}, {"cmd", Value("set_proxy")}, {"args", set_args}}));
    app.send(Value(Object{{"id", Value("state")}, {"cmd", Value("get_machine_state")}}));
    // Commands that touch nothing are answered meanwhile.
    EXPECT_EQ(value_of(app.call("is_vpn_running")), Value(false));
    // Long enough for a report that did not wait to show up first, and well below the 5 s after
    // which it comes anyway.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(holder.terminate());
    ASSERT_TRUE(holder.wait());
    const Value set = app.wait_for([](const Value& m) { return has_id(m, "set"); });
    EXPECT_TRUE(ok_null(set)) << base::json::dump(set);
    const Value state = app.wait_for([](const Value& m) { return has_id(m, "state"); });
    const Value& report = *state.find("value");
    // Nothing is pending and the proxy is already the new one, so the report describes the machine
    // after the command and not before it.
    EXPECT_EQ(*report.find("pending"), Value(0));
    EXPECT_EQ(base::json::dump(*report.find("proxy")),
              R"({"enable":true,"host":"127.0.0.1","port":18090})");
    std::size_t set_line = 0;
    std::size_t state_line = 0;
    for (std::size_t i = 0; i < app.lines().size(); ++i) {
      // The positions in the output are compared, as both waits would succeed in either order. The
      // match relies on "id" being the first key of an answer.
      if (app.lines()[i].starts_with(R"({"id":"set")")) set_line = i;
      if (app.lines()[i].starts_with(R"({"id":"state")")) state_line = i;
    }
    EXPECT_LT(set_line, state_line);
  }
  // Switches the proxy off again, so that the next block can tell from the report that its own
  // set_proxy has not taken effect yet.
  ASSERT_TRUE(ok_null(app.call("clear_proxy")));
  {
    // Past 5 s the report comes anyway and counts what is still running.
    platform::Child holder = hold_owner_lock(sandbox, 15);
    app.send(Value(Object{{"id", Value("set2")}, {"cmd", Value("set_proxy")}, {"args", set_args}}));
    const auto asked = std::chrono::steady_clock::now();
    // Given 10 s, since the answer is expected after about 5 s; the bounds below allow 4.9 s to 7
    // s.
    const Value state = app.call("get_machine_state", Value(Object{}), 10s);
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(waited, 4900ms);
    EXPECT_LE(waited, 7s);
    // The one pending command is set2, which still waits for the lock, and the proxy is therefore
    // reported as off.
    EXPECT_EQ(*value_of(state).find("pending"), Value(1));
    EXPECT_EQ(value_of(state).find("proxy")->find("enable")->as_bool(), false);
    // The lock is freed about 5 s into the wait of set2, before that command would give up by
    // itself at about 10 s, so it still succeeds.
    ASSERT_TRUE(holder.terminate());
    ASSERT_TRUE(holder.wait());
    EXPECT_TRUE(ok_null(app.wait_for([](const Value& m) { return has_id(m, "set2"); })));
    EXPECT_EQ(*value_of(app.call("get_machine_state")).find("pending"), Value(0));
  }
}

TEST(ProxyGuard, StartUpClearsWhatAnEarlierRunLeft) {
  {
    // A client and its guard both killed with the proxy and the kill switch on.
    Sandbox sandbox;
    sandbox.install_fake_core();  // so that the orphan-core step has nothing to say either
    // A rule that is not the client's. It has to be the only one left after the clean-up.
    add_rule(sandbox, "Other");
    {
      Harness crashed(sandbox, {}, true, /*own_process_group=*/true);
      ASSERT_TRUE(ok_null(set_proxy(crashed, "127.0.0.1", 10808)));
      ASSERT_TRUE(ok_null(enable_kill_switch(crashed, {"203.0.113.7", "203.0.113.8"})));
      // Held still, the guard neither undoes anything nor ends (the client would start it
      // again) until both are gone.
      const int guard = guard_pids(crashed).at(0);
      ASSERT_EQ(::kill(guard, SIGSTOP), 0);
      ASSERT_EQ(::kill(-crashed.pid(), SIGKILL), 0);
      // A process ended by a signal is reported as 128 plus the signal number, here 137.
      EXPECT_EQ(crashed.wait_exit(5s), 128 + SIGKILL);
      // SIGKILL also ends a stopped process, so the guard never gets to run again and undo
      // anything.
      ASSERT_EQ(::kill(guard, SIGKILL), 0);
      ASSERT_TRUE(eventually([&] { return has_ended(guard); }, 2s));
    }
    // Confirms the starting point: lease, proxy and rules were really left behind. Without this
    // the checks after the restart could pass with nothing to clean.
    ASSERT_TRUE(lease(sandbox)->kill_switch);
    ASSERT_NE(sandbox.proxy_store(), kOff);
    ASSERT_EQ(rule_names(sandbox).size(), 6u);

    Harness app(sandbox);
    EXPECT_EQ(sandbox.proxy_store(), kOff);
    EXPECT_FALSE(std::filesystem::exists(sandbox.lease_path()));
    EXPECT_EQ(rule_names(sandbox), std::vector<std::string>{"Other"});
    // With a readable lease the clean-up goes by the lease and writes no such line; the
    // damaged-lease case below does write them.
    EXPECT_FALSE(logged(app, "[startup-cleanup]"));
  }
  {
    // A damaged lease names nobody: it goes, and the loopback proxy is still cleared.
    Sandbox sandbox;
    testing_support::write_file(sandbox.lease_path(), "{\"owner\":");
    // Spaces and mixed case around the host: it still has to be recognised as a loopback address.
    // The bypass text "x" also has to be gone afterwards, as kOff has none.
    sandbox.set_proxy_store(3, " LocalHost :10808", "x");
    Harness app(sandbox);
    EXPECT_TRUE(
        logged(app, "[nortwick_desktop_lib][INFO] [startup-cleanup] 系统代理残留检查失败: "));
    EXPECT_TRUE(
        logged(app, "[nortwick_desktop_lib][INFO] [startup-cleanup] 已清除残留的系统代理设置"));
    EXPECT_TRUE(logged(app, "[nortwick_desktop_lib::proxy][INFO] [system-proxy] disabled"));
    EXPECT_EQ(sandbox.proxy_store(), kOff);
    EXPECT_FALSE(std::filesystem::exists(sandbox.lease_path()));
    // After the clean-up the client can take the proxy as usual.
    EXPECT_TRUE(ok_null(set_proxy(app, "127.0.0.1", 18083)));
  }
}

TEST(ProxyGuard, ADamagedLeaseAtStartUpAlsoReleasesALoopbackProxyThatNothingServes) {
  // Cut-off JSON, plain bytes, an empty file and valid JSON with other fields. The length 5 is
  // given because the bytes contain a zero, at which a string built from the literal alone would
  // end.
  const std::vector<std::string> damaged = {"{\"owner\":", std::string("\x8f\0\xffzz", 5), "",
                                            R"({"pid":7,"port":"x"})"};
  // Keeps a port in use for the whole test, while the free port below has nobody behind it. That
  // is the difference the start-up has to notice.
  testing_support::LoopbackListener served;
  const std::uint16_t dead = testing_support::free_port();
  struct Proxy {
    std::string server;
    bool released;
  };
  const std::vector<Proxy> proxies = {
      // Some other port than today's, nobody there: it serves nobody.
      {"127.0.0.1:" + std::to_string(dead), true},
      {"localhost:" + std::to_string(dead), true},
      // A listener behind it: somebody's proxy, left alone.
      {"127.0.0.1:" + std::to_string(served.port()), false},
      // Today's port (no stored configuration: 10808) goes as before.
      {"127.0.0.1:10808", true},
  };
  for (const std::string& lease_bytes : damaged) {
    for (const Proxy& proxy : proxies) {
      // A fresh sandbox for each of the 16 combinations, so no run sees the lease or the proxy
      // left by the one before.
      Sandbox sandbox;
      testing_support::write_file(sandbox.lease_path(), lease_bytes);
      sandbox.set_proxy_store(3, proxy.server, "x");
      const std::string before = sandbox.proxy_store();
      Harness app(sandbox);
      const std::string label = proxy.server + " after lease " + base::json::quote(lease_bytes);
      EXPECT_TRUE(logged(app, "[startup-cleanup] 系统代理残留检查失败: ")) << label;
      EXPECT_FALSE(std::filesystem::exists(sandbox.lease_path())) << label;
      if (proxy.released) {
        // Only the flags are compared here, since being off is what matters and not the address
        // that stays behind.
        EXPECT_TRUE(sandbox.proxy_store().starts_with(R"({"flags":1,)")) << label;
        EXPECT_TRUE(logged(app, "[startup-cleanup] 已清除残留的系统代理设置")) << label;
      } else {
        // The store has to be unchanged as a whole, the bypass text included. The lease is removed
        // in this case too.
        EXPECT_EQ(sandbox.proxy_store(), before) << label;
      }
    }
  }
}

TEST(ProxyGuard, TheLeaseOfAnotherInstanceIsLeftAloneUntilReplaced) {
  Sandbox sandbox;
  Harness app(sandbox);
  const std::string other = R"({"owner":"1-1","host":"127.0.0.1","port":18086,"kill_switch":true})";
  // Written after the client has started, so that its start-up clean-up does not see it.
  testing_support::write_file(sandbox.lease_path(), other);
  sandbox.set_proxy_store(3, "127.0.0.1:18086", "x");
  const std::string before = sandbox.proxy_store();
  // Both calls succeed although they change nothing: a lease of another owner means that there is
  // nothing of this client's to undo.
  ASSERT_TRUE(ok_null(app.call("clear_proxy")));
  ASSERT_TRUE(ok_null(app.call("disable_kill_switch")));
  EXPECT_EQ(testing_support::read_file(sandbox.lease_path()), other);
  EXPECT_EQ(sandbox.proxy_store(), before);

  // Taking the proxy replaces it; its kill-switch state does not pass on.
  ASSERT_TRUE(ok_null(set_proxy(app, "127.0.0.1", 18087)));
  const auto taken = lease(sandbox);
  EXPECT_TRUE(taken->owner.starts_with(std::to_string(app.pid()) + "-"));
  // The owner is copied from the lease that was read, because only its beginning, the pid, is
  // known. The other fields are compared in full, and the kill switch is off although the replaced
  // lease had it on.
  EXPECT_EQ(*taken, (proxy_common::Lease{taken->owner, "127.0.0.1", 18087, false}));
}

TEST(ProxyGuard, KillSwitchOnAndOff) {
  Sandbox sandbox;
  Harness app(sandbox);
  // The second address ends in a space. One bad entry refuses the whole list, although the first
  // is fine, and again before a guard or a lease exists.
  EXPECT_EQ(error_of(enable_kill_switch(app, {"203.0.113.7", "1.2.3.4 "})),
            "无效的节点地址: 1.2.3.4 ");
  EXPECT_TRUE(guard_pids(app).empty());
  EXPECT_FALSE(std::filesystem::exists(sandbox.lease_path()));

  ASSERT_TRUE(ok_null(enable_kill_switch(app, {"203.0.113.7"})));
  EXPECT_EQ(value_of(app.call("is_kill_switch_active")), Value(true));
  const std::string owner = lease(sandbox)->owner;
  // The kill switch alone also takes a lease, with an empty host and port 0, so it has an owner
  // even when no proxy is set.
  EXPECT_EQ(lease(sandbox), (proxy_common::Lease{owner, "", 0, true}));
  EXPECT_TRUE(*fake_firewall::outbound_allowed(sandbox.host_root(), "203.0.113.7"));
  EXPECT_FALSE(*fake_firewall::outbound_allowed(sandbox.host_root(), "198.51.100.1"));

  // A block rule that does not go away keeps the switch reported on.
  testing_support::write_file(
      sandbox.host_root() / "firewall" / "fail-delete" / "Nortwick-KS-Block-All", "");
  EXPECT_EQ(error_of(app.call("disable_kill_switch")), "Kill Switch 规则删除失败");
  EXPECT_EQ(value_of(app.call("is_kill_switch_active")), Value(true));
  EXPECT_TRUE(lease(sandbox)->kill_switch);

  std::filesystem::remove_all(sandbox.host_root() / "firewall" / "fail-delete");
  ASSERT_TRUE(ok_null(app.call("disable_kill_switch")));
  EXPECT_EQ(value_of(app.call("is_kill_switch_active")), Value(false));
  EXPECT_TRUE(rule_names(sandbox).empty());
  // Turning off clears the flag but keeps the lease and its owner. Only clear_proxy removes the
  // file.
  EXPECT_EQ(lease(sandbox), (proxy_common::Lease{owner, "", 0, false}));
  ASSERT_TRUE(ok_null(app.call("clear_proxy")));
  EXPECT_FALSE(std::filesystem::exists(sandbox.lease_path()));
  // The client never set a proxy here, so releasing it must not write to the store.
  EXPECT_EQ(sandbox.proxy_store(), kDefault);
}

// The netsh runs so far, as "delete Nortwick-KS-Block-All"; the log starts over.
std::vector<std::string> netsh_runs(const Sandbox& sandbox) {
  const auto path = sandbox.host_root() / "firewall" / "netsh.log";
  std::vector<std::string> runs;
  // No log means that netsh did not run since the last look.
  if (!std::filesystem::exists(path)) return runs;
  std::istringstream log(testing_support::read_file(path));
  for (std::string line; std::getline(log, line);) {
    auto args = base::json::parse(line)->as_array();
    // Each line is the argument list as JSON, for example advfirewall, firewall, delete, rule,
    // name=X. Index 2 is the verb, and cutting 5 characters from index 4 removes "name=".
    runs.push_back(args[2].as_string() + " " + args[4].as_string().substr(5));
  }
  std::filesystem::remove(path);
  return runs;
}

TEST(ProxyGuard, TurningOffWithNothingInTheFirewallRunsNoNetsh) {
  {
    Sandbox sandbox;
    Harness app(sandbox);
    ASSERT_TRUE(ok_null(set_proxy(app, "127.0.0.1", 18088)));
    ASSERT_TRUE(ok_null(app.call("clear_proxy")));
    ASSERT_TRUE(ok_null(app.call("disable_kill_switch")));
    EXPECT_EQ(netsh_runs(sandbox), std::vector<std::string>{});

    // A switch that was on is still taken out and checked, and then off is cheap again.
    ASSERT_TRUE(ok_null(enable_kill_switch(app, {"203.0.113.7"})));
    // Drops the runs that turned the switch on, so the next look shows those of turning it off.
    netsh_runs(sandbox);
    ASSERT_TRUE(ok_null(app.call("disable_kill_switch")));
    // The block rule goes first; otherwise traffic would be cut off while the allow rules
    // disappear one by one. The one node was Node-0, and the deletion goes one number further to
    // Node-1. The final show checks that the block rule is really gone.
    EXPECT_EQ(netsh_runs(sandbox),
              (std::vector<std::string>{
                  "delete Nortwick-KS-Block-All", "delete Nortwick-KS-Allow-Localhost",
                  "delete Nortwick-KS-Allow-LAN", "delete Nortwick-KS-Allow-DNS",
                  "delete Nortwick-KS-Allow-Node-0", "delete Nortwick-KS-Allow-Node-1",
                  "show Nortwick-KS-Block-All"}));
    EXPECT_TRUE(rule_names(sandbox).empty());
    EXPECT_EQ(value_of(app.call("is_kill_switch_active")), Value(false));
    EXPECT_FALSE(lease(sandbox)->kill_switch);
    ASSERT_TRUE(ok_null(app.call("disable_kill_switch")));
    EXPECT_EQ(netsh_runs(sandbox), std::vector<std::string>{});
  }
  {
    // A start-up purge that failed leaves the earlier run's block rule unknown: turning off
    // still removes, checks and says that the rule stayed.
    Sandbox sandbox;
    add_rule(sandbox, "Nortwick-KS-Block-All");
    const auto firewall = sandbox.host_root() / "firewall";
    // This makes the start-up purge fail, and the file below makes the later deletion fail as
    // well. Both have to be in place before the client starts.
    testing_support::write_file(firewall / "fail-powershell", "");
    testing_support::write_file(firewall / "fail-delete" / "Nortwick-KS-Block-All", "");
    Harness app(sandbox);
    netsh_runs(sandbox);
    EXPECT_EQ(error_of(app.call("disable_kill_switch")), "Kill Switch 规则删除失败");
    const auto runs = netsh_runs(sandbox);
    // Guards the call to back(), which needs at least one element.
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back(), "show Nortwick-KS-Block-All");
  }
}

TEST(ProxyGuard, ExitCleanUpUndoesProxyAndKillSwitch) {
  Sandbox sandbox;
  Harness app(sandbox);
  ASSERT_TRUE(ok_null(set_proxy(app, "127.0.0.1", 18084)));
  ASSERT_TRUE(ok_null(enable_kill_switch(app, {"203.0.113.7"})));
  EXPECT_TRUE(lease(sandbox)->kill_switch);
  // The end of input is an ordinary exit, so the client itself cleans up before it ends.
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_EQ(sandbox.proxy_store(), kOff);
  EXPECT_FALSE(std::filesystem::exists(sandbox.lease_path()));
  EXPECT_TRUE(rule_names(sandbox).empty());
  // This tag is expected to stay out of the log when the clean-up has succeeded.
  EXPECT_FALSE(logged(app, "[exit-cleanup]"));
}

// The system ends a process a few seconds after the session-end message: the proxy must not
// wait behind the firewall's tool runs then. Any other exit keeps the usual order.
TEST(ProxyGuard, AtTheSessionsEndTheProxyIsReleasedBeforeTheFirewallCleanUp) {
  struct Case {
    const char* name;
    Value exit_line;  // nothing: end of input
    bool proxy_off_at_first_delete;
  };
  const Case cases[] = {
      {"session end", Value(Object{{"control", Value("end-session")}}), true},
      {"end of input", Value(nullptr), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    Harness app(sandbox);
    ASSERT_TRUE(ok_null(set_proxy(app, "127.0.0.1", 18084)));
    ASSERT_TRUE(ok_null(enable_kill_switch(app, {"203.0.113.7"})));
    const auto firewall = sandbox.host_root() / "firewall";
    testing_support::write_file(firewall / "record-proxy", "");
    std::filesystem::remove(firewall / "netsh.log");
    if (c.exit_line.is_null()) {
      app.close_input();
    } else {
      app.send(c.exit_line);
    }
    EXPECT_EQ(app.wait_exit(), 0);
    // Both ways of ending reach the same final state; only the order of the steps differs.
    EXPECT_EQ(sandbox.proxy_store(), kOff);
    EXPECT_TRUE(rule_names(sandbox).empty());
    EXPECT_FALSE(logged(app, "[exit-cleanup]"));
    std::istringstream at_runs(testing_support::read_file(firewall / "proxy-at-runs.log"));
    std::string first;
    ASSERT_TRUE(std::getline(at_runs, first));
    // The first entry equals kOff if the proxy was already released when the firewall tool first
    // ran. That must hold at the session's end and must not hold at the end of input.
    EXPECT_EQ(first == kOff, c.proxy_off_at_first_delete) << first;
  }
}

TEST(ProxyGuard, AGuardThatIsNotReadyTakesNothingOver) {
  Sandbox sandbox;
  Harness app(sandbox);
  // The guard is started only when it is needed, so removing it after the client has started makes
  // the first set_proxy fail.
  std::filesystem::remove(sandbox.guard_path());
  EXPECT_EQ(error_of(set_proxy(app, "127.0.0.1", 18085)),
            "启动代理恢复守护失败: No such file or directory (os error 2)");
  // A program that starts, prints ready with a carriage return and keeps running is still not
  // accepted as a guard. It lives on for 30 s, so an early exit is not what the client sees.
  testing_support::write_file(sandbox.guard_path(),
                              "#!/bin/sh\nprintf 'ready\\r\\n'\nexec sleep 30\n");
  std::filesystem::permissions(sandbox.guard_path(), std::filesystem::perms::owner_all);
  EXPECT_EQ(error_of(set_proxy(app, "127.0.0.1", 18085)), "代理恢复守护未能就绪，未接管系统代理");
  EXPECT_FALSE(std::filesystem::exists(sandbox.lease_path()));
  EXPECT_EQ(sandbox.proxy_store(), kDefault);

  std::filesystem::remove(sandbox.guard_path());
  // With the real guard back in place the same client succeeds, so the earlier failures have left
  // nothing that blocks it.
  std::filesystem::create_symlink(testing_support::built_guard_program(), sandbox.guard_path());
  EXPECT_TRUE(ok_null(set_proxy(app, "127.0.0.1", 18085)));
}

TEST(ProxyGuard, AGuardThatCannotBeStartedAgainIsTriedWithPausesUntilItCan) {
  Sandbox sandbox;
  Harness app(sandbox);
  ASSERT_TRUE(ok_null(set_proxy(app, "127.0.0.1", 18087)));
  const int first = guard_pids(app).at(0);
  // Removed before the kill, because the client starts a new guard at once and would otherwise
  // succeed.
  std::filesystem::remove(sandbox.guard_path());
  ::kill(first, SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  // Makes a round trip first so that new log lines are read, then counts the failed tries since
  // the start; the number only grows.
  const auto tries = [&] {
    (void)app.call("is_vpn_running");
    int count = 0;
    for (const auto& line : app.log_lines()) {
      if (line.find("[proxy-guard] the guard could not be started again (try ") !=
          std::string::npos) {
        ++count;
      }
    }
    return count;
  };
  ASSERT_TRUE(eventually([&] { return tries() == 1; }, 3s));
  // No busy loop: the next try comes only after a pause.
  ASSERT_TRUE(eventually([&] { return tries() == 2; }, 6s));
  // Measured from the kill, the second try may not come before 1.9 s.
  EXPECT_GE(std::chrono::steady_clock::now() - killed, 1900ms);
  // A guard that can be started again is, at the next try.
  std::filesystem::create_symlink(testing_support::built_guard_program(), sandbox.guard_path());
  // The count stays at 2 because a try that succeeds is not logged as a failure; the success shows
  // as the second ready line.
  ASSERT_TRUE(eventually([&] { return tries() == 2 && guard_pids(app).size() == 2; }, 6s));
  EXPECT_EQ(::kill(guard_pids(app)[1], 0), 0);
}

}  // namespace
