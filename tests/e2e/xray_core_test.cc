// The core through the commands of a real nortwick-headless, with the fake core and the fake
// powershell as the programs it runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/process.h"
#include "tests/support/answers.h"
#include "tests/support/harness.h"
#include "tests/support/loopback_listener.h"

namespace {

using base::json::Object;
using testing_support::error_of;
using testing_support::eventually;
using testing_support::free_port;
using testing_support::Harness;
using testing_support::ok;
using testing_support::processes_of;
using testing_support::Sandbox;
using testing_support::Value;
using testing_support::value_of;
using namespace std::chrono_literals;

// What get_xray_stats answers when there is nothing to sum: no core running, counters still at 0,
// a query that exits with 1, or output that is not JSON.
const Value kZeroStats("{\"upload\":0,\"download\":0}");

// ---- processes and sockets of the test machine ----

std::vector<std::string> command_line(int pid) {
  // Reads the arguments from /proc, asking again until at least one is there. If none appears in
  // time the result is empty, and the caller's comparison fails instead of this helper.
  std::vector<std::string> args;
  // A process that has just been started may not have its arguments in place yet.
  eventually([&] {
    const std::string raw = testing_support::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    args.clear();
    std::size_t start = 0;
    // The kernel ends each argument with a NUL, so the text is cut at those: "a\0-b\0" gives "a"
    // and "-b". A tail without a closing NUL would be dropped.
    for (std::size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
      args.push_back(raw.substr(start, end - start));
    }
    return !args.empty();
  });
  return args;
}

// Port and address both go in network byte order; without htons, port 8080 (0x1F90) would be read
// as 0x901F on a little-endian machine.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// True once something accepts connections on 127.0.0.1:`port` (bounded in time).
bool listening(std::uint16_t port) {
  // A fresh socket is made for each try, because one whose connect has failed cannot be relied on
  // for another. The probe sends no bytes before it closes, so it leaves the traffic counters at
  // 0.
  return eventually([port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  });
}

// After 5 seconds without data a recv on `fd` returns -1, which ends the read loops below, so a
// silent peer gives a failed comparison instead of a test that hangs.
void set_receive_timeout(int fd) {
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE would
// end the whole test program. There is no loop for the rest of a short send: it counts as failure.
bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Stops at the peer's end of stream (0) and also at an error or timeout (-1). In the latter cases
// the bytes received so far are returned, so callers have to compare the content to notice a
// failure.
std::string receive_until_end(int fd) {
  std::string all;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) all.append(chunk, n);
  return all;
}

// Sends `up` through the SOCKS5 inbound at `socks` to `target` and answers what came back.
std::string through_socks(std::uint16_t socks, std::uint16_t target, const std::string& up) {
  // The steps are chained: greeting of 3 bytes, reply of 2, connect request of 10, reply of 10
  // whose second byte must be 0 for success, then the payload. The first step that fails skips the
  // rest, and the answer is an empty string.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  set_receive_timeout(fd);
  sockaddr_in address = loopback(socks);
  std::string back;
  char reply[10];
  const std::string connect_request = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(target >> 8), static_cast<char>(target & 0xff)};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send_all(fd, std::string("\x05\x01\x00", 3)) && ::recv(fd, reply, 2, MSG_WAITALL) == 2 &&
      send_all(fd, connect_request) && ::recv(fd, reply, 10, MSG_WAITALL) == 10 && reply[1] == 0 &&
      send_all(fd, up)) {
    ::shutdown(fd, SHUT_WR);
    // The write side has to be shut before this read. The peer answers after it has seen the end
    // of the upload, so with the connection still open both ways each end would wait for the other
    // until its timeout.
    back = receive_until_end(fd);
  }
  ::close(fd);
  return back;
}

// ---- the core's configuration ----

// A configuration with a SOCKS inbound, the api inbound and every traffic counter switched on;
// `fake` holds the fake core's knobs.
std::string core_config(
    std::uint16_t socks, std::uint16_t api, const std::string& fake = "{}",
    const std::string& outbounds = R"([{"tag":"direct","protocol":"freedom"}])") {
  // The text starts with "{" directly followed by a member, so tests can add members of their own
  // with insert(1, ...) as long as these end in a comma. `fake` and `outbounds` are pasted in as
  // they are and must be valid JSON themselves.
  return R"({"inbounds":[{"tag":"socks","port":)" + std::to_string(socks) +
         R"(,"listen":"127.0.0.1","protocol":"socks"},{"tag":"api","port":)" + std::to_string(api) +
         R"(,"listen":"127.0.0.1","protocol":"dokodemo-door"}],)" + R"("outbounds":)" + outbounds +
         R"(,"stats":{},"api":{"tag":"api"},)" +
         R"("policy":{"system":{"statsInboundUplink":true,"statsInboundDownlink":true,)" +
         R"("statsOutboundUplink":true,"statsOutboundDownlink":true}},"fake":)" + fake + "}";
}

// The configuration travels as one JSON string, not as a nested object, which is what lets a test
// check that its bytes reach the disk unchanged. `local_port` is passed apart from it and need not
// match a port in the text.
Value start_args(const std::string& config, std::uint16_t local_port) {
  return Value(Object{{"config", Value(config)}, {"localPort", Value(local_port)}});
}

// The flag matters when no core runs: true then gives "crashed" and false "stopped". While a core
// runs the answer is "running" with either value.
Value health_args(bool was_running) {
  return Value(Object{{"wasRunning", Value(was_running)}});
}

// Gives each test a sandbox and a fake core of its own. Since processes_of looks for processes by
// the path of the program, the counts in a test concern its own core and not one at another path.
class XrayCore : public ::testing::Test {
 protected:
  XrayCore() : core(sandbox.install_fake_core()) { sandbox.install_fake_tools(); }
  // A test that ends without the exit path leaves its core running on its own.
  ~XrayCore() override {
    // This body runs before the members are destroyed, so the processes are killed while the
    // sandbox they run from still exists.
    for (const int pid : processes_of(core)) ::kill(pid, SIGKILL);
  }

  // The file start_xray writes and restart_xray_process reads. Tests also write it directly to
  // choose what a restart finds.
  std::filesystem::path config_path() const { return sandbox.app_data_dir() / "config.json"; }

  // Must stay declared before `core`: members are initialised in this order, and `core` gets its
  // value from a call on the sandbox.
  Sandbox sandbox;
  std::filesystem::path core;
};

TEST_F(XrayCore, StartStoresTheTextUnchangedAndRunsExactlyOneCore) {
  Harness app(sandbox);
  const std::uint16_t socks = free_port();
  // CRLF line ends, text beyond ASCII and no final line break stay as they are.
  std::string config = core_config(socks, free_port());
  // Position 1 is just behind the opening brace. The added member ends in a comma, so the document
  // stays valid JSON while holding the bytes a parse and rewrite would alter.
  config.insert(1, "\r\n  \"remarks\": \"节点 – ü\",\r\n");

  ASSERT_EQ(value_of(app.call("start_xray", start_args(config, socks))), Value(nullptr));
  EXPECT_EQ(testing_support::read_file(config_path()), config);
  struct stat info {};
  ASSERT_EQ(::stat(config_path().c_str(), &info), 0);
  // The stored configuration may be read and written by its owner alone; a default creation mode
  // such as 0644 would fail here.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::vector<int> first = processes_of(core);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(command_line(first[0]),
            (std::vector<std::string>{core.string(), "-config", config_path().string()}));
  EXPECT_EQ(value_of(app.call("is_vpn_running")), Value(true));
  // The flag says the core was not running before, yet the answer is "running": the live process
  // decides, not what the caller remembers.
  EXPECT_EQ(value_of(app.call("check_xray_health", health_args(false))), Value("running"));

  // A second start replaces the core; the port check passes although the running core holds
  // the local port.
  ASSERT_EQ(value_of(app.call("start_xray", start_args(config, socks))), Value(nullptr));
  // One process with a different id shows that the old core was ended and a new one started, not
  // that the first was kept or a second put beside it.
  const std::vector<int> second = processes_of(core);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);

  ASSERT_EQ(value_of(app.call("stop_xray")), Value(nullptr));
  EXPECT_TRUE(processes_of(core).empty());
  EXPECT_EQ(value_of(app.call("is_vpn_running")), Value(false));
  // A stop with nothing running succeeds as well, so callers need not ask for the state first.
  EXPECT_EQ(value_of(app.call("stop_xray")), Value(nullptr));
}

// The occupied port is given as localPort only, while the configuration names two other free
// ports. The refusal therefore comes from the argument, and it comes before the configuration is
// written, which is why no file may exist afterwards.
TEST_F(XrayCore, APortInUseWithoutACoreStartsNothing) {
  Harness app(sandbox);
  testing_support::LoopbackListener held;
  const Value answer =
      app.call("start_xray", start_args(core_config(free_port(), free_port()), held.port()));
  EXPECT_EQ(error_of(answer),
            "端口 " + std::to_string(held.port()) + " 已被占用，请在设置中更换端口");
  EXPECT_TRUE(processes_of(core).empty());
  EXPECT_FALSE(std::filesystem::exists(config_path()));
}

// Fixes the order inside a start: the text is stored first and the program looked for second.
// After this failure the file is in place, unlike after a refused port.
TEST_F(XrayCore, MissingCoreFailsAfterTheConfigurationIsStored) {
  std::filesystem::remove(core);
  Harness app(sandbox);
  const std::string config = core_config(free_port(), free_port());
  EXPECT_EQ(error_of(app.call("start_xray", start_args(config, free_port()))),
            "xray-core 不存在: " + core.string());
  EXPECT_EQ(testing_support::read_file(config_path()), config);
}

// The core looks the routing codes of a document up in geoip.dat and geosite.dat beside it, and
// refuses the document before it listens when the file or the code is not there.
TEST_F(XrayCore, RoutingCodesNeedTheDataFilesBesideTheCore) {
  // One document and what the core makes of it. An empty `refusal` sends the case through
  // start_xray; otherwise the core is run directly and its standard error searched for the text.
  struct Case {
    const char* what;
    std::string routing;        // members of the document added before its inbounds
    const char* missing_file;   // taken away from beside the core first, when set
    std::string refusal;        // the core's words on standard error; empty: it runs
  };
  // Ends in a comma because it is inserted ahead of the "inbounds" member. Two cases share it: it
  // needs geoip.dat and names no site, so taking away geosite.dat must not matter to it.
  const std::string private_rule =
      R"("routing":{"rules":[{"type":"field","ip":["geoip:private"],"outboundTag":"direct"}]},)";
  // The codes also vary in form: "geoip:!CN" is negated and in upper case, "geosite:cn@ads"
  // carries an attribute. In the refusal for an unknown code the name comes back in upper case, so
  // "elsewhere" is reported as ELSEWHERE.
  const Case cases[] = {
      {"the client's rules with both files", R"("routing":{"rules":[)"
       R"({"type":"field","ip":["geoip:private"],"outboundTag":"direct"},)"
       R"({"type":"field","domain":["geosite:cn","geosite:category-ads-all"],"outboundTag":"direct"},)"
       R"({"type":"field","ip":["geoip:!CN"],"outboundTag":"direct"}]},)",
       nullptr, ""},
      {"without geoip.dat", private_rule, "geoip.dat",
       "failed to parse ip: geoip:private > failed to open file: geoip.dat"},
      {"a dns server's domains without geosite.dat",
       R"("dns":{"servers":[{"address":"127.0.0.1","domains":["geosite:cn@ads"]}]},)",
       "geosite.dat", "failed to parse domain: geosite:cn@ads > failed to open file: geosite.dat"},
      {"a code the file does not hold",
       R"("routing":{"rules":[{"type":"field","domain":["geosite:elsewhere"],"outboundTag":"direct"}]},)",
       nullptr, "code not found in geosite.dat: ELSEWHERE"},
      {"without geosite.dat, a document that names no site", private_rule, "geosite.dat", ""},
  };
  // Both data files are copied again for each case, since the case before may have removed one;
  // without that a later case could fail for the wrong file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* data : {"geoip.dat", "geosite.dat"}) {
      std::filesystem::copy_file(std::filesystem::path(NORTWICK_FAKE_XRAY_PATH).parent_path() / data,
                                 core.parent_path() / data,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    if (c.missing_file) std::filesystem::remove(core.parent_path() / c.missing_file);
    const std::uint16_t socks = free_port();
    std::string config = core_config(socks, free_port());
    config.insert(1, c.routing);
    const std::filesystem::path file = sandbox.root() / "routing-case.json";
    testing_support::write_file(file, config);
    // An accepted document is tried through the program, where a successful start and an open port
    // are the proof. `continue` then skips the direct run, which expects the core to exit.
    if (c.refusal.empty()) {
      Harness app(sandbox);
      ASSERT_EQ(value_of(app.call("start_xray", start_args(config, socks))), Value(nullptr));
      EXPECT_TRUE(listening(socks));
      continue;
    }
    // Run without the program in between, so that the exit code and standard error can be read
    // separately. The 10 s limit is for a core that accepts the document after all and would go on
    // running.
    auto ran = platform::run_to_completion(
        {.program = core, .args = {"-config", file.string()}, .timeout = 10s});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, 23);
    EXPECT_NE(ran->err.find(c.refusal), std::string::npos) << ran->err;
  }
}

// Follows the stored file through three states: absent, unreadable as UTF-8, and written by a good
// start. The first two must be refused without a process being started.
TEST_F(XrayCore, ACrashedCoreIsReportedAndRestartedFromTheStoredFile) {
  Harness app(sandbox);
  EXPECT_EQ(error_of(app.call("restart_xray_process")), "没有配置文件，无法重启");
  // Offsets count from 0: the brace is byte 0, the quoted name bytes 1 to 9, the colon 10 and the
  // opening quote 11, which puts the bad byte at the 12 named in the error.
  testing_support::write_file(config_path(), "{\"remarks\":\"\xff\"}");
  EXPECT_EQ(error_of(app.call("restart_xray_process")),
            "读取配置文件失败: invalid UTF-8 sequence at byte 12");
  EXPECT_TRUE(processes_of(core).empty());

  const std::uint16_t socks = free_port();
  ASSERT_EQ(value_of(app.call(
                "start_xray",
                start_args(core_config(socks, free_port(), R"({"crashAfterMs":700})"), socks))),
            Value(nullptr));
  // The start has already succeeded, because this core listens first and ends 700 ms later. Its
  // end has to be waited for before the health answers below can be "crashed" or "stopped".
  ASSERT_TRUE(eventually([&] { return value_of(app.call("is_vpn_running")) == Value(false); }));
  EXPECT_TRUE(processes_of(core).empty());
  EXPECT_EQ(value_of(app.call("check_xray_health", health_args(true))), Value("crashed"));
  EXPECT_EQ(value_of(app.call("check_xray_health", health_args(false))), Value("stopped"));

  // The file still holds crashAfterMs 700, so the restarted core is short-lived too. The checks
  // after this call have to follow without a wait, or they would find it gone.
  const Value restart = app.call("restart_xray_process");
  ASSERT_EQ(value_of(restart), Value(nullptr)) << error_of(restart);
  const std::vector<int> restarted = processes_of(core);
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_EQ(command_line(restarted[0]),
            (std::vector<std::string>{core.string(), "-config", config_path().string()}));
  EXPECT_EQ(value_of(app.call("check_xray_health", health_args(true))), Value("running"));
}

TEST_F(XrayCore, StatsAreTheSumsOfTheCoreCountersAfterRealTraffic) {
  Harness app(sandbox);
  EXPECT_EQ(value_of(app.call("get_xray_stats")), kZeroStats);

  const std::uint16_t socks = free_port();
  const std::uint16_t api = free_port();
  ASSERT_EQ(value_of(app.call("start_xray", start_args(core_config(socks, api), socks))),
            Value(nullptr));
  // Both ports must be open before the first query: the api port answers it, and the SOCKS port
  // carries the traffic later.
  ASSERT_TRUE(listening(api) && listening(socks));
  // Counters that exist but are still 0 come without a value.
  EXPECT_EQ(value_of(app.call("get_xray_stats")), kZeroStats);

  testing_support::LoopbackListener target;
  // Different sizes and letters for the two directions, so that swapped counters or echoed data
  // cannot pass for the right result.
  const std::string up(3000, 'u');
  const std::string down(5000, 'd');
  std::thread peer([&] {
    const int fd = ::accept4(target.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    set_receive_timeout(fd);
    const std::string got = receive_until_end(fd);
    // The thread reports a bad upload by sending "wrong" in place of the 5000 bytes, so the
    // mismatch shows up in the comparison made on the main thread.
    send_all(fd, got == up ? down : "wrong");
    ::close(fd);
  });
  EXPECT_EQ(through_socks(socks, target.port(), up), down);
  peer.join();

  // Inbound and outbound counters both count each byte once.
  const Value expected("{\"upload\":6000,\"download\":10000}");
  // The 3000 bytes up count at the inbound and again at the outbound, giving 6000; the 5000 down
  // give 10000 in the same way. Asked repeatedly, as the counters may reach their totals only
  // after the client has its answer.
  EXPECT_TRUE(eventually([&] { return value_of(app.call("get_xray_stats")) == expected; }))
      << base::json::dump(value_of(app.call("get_xray_stats")));
}

// Separates two kinds of bad answer: a failed query or text that is not JSON counts as zero
// traffic, while output that is not valid UTF-8 is an error for the caller.
TEST_F(XrayCore, UnusableStatsAnswers) {
  Harness app(sandbox);
  struct Case {
    std::string knobs;
    Value expected;  // the answer's value, or the error text
    bool fails;
  };
  const std::vector<Case> cases = {
      // Valid JSON totals, but the query exits with 1.
      {R"({"statsOutputHex":"7b22737461)"
       R"(74223a5b7b226e616d65223a2275706c696e6b222c2276616c7565223a357d5d7d","statsExitCode":1})",
       kZeroStats, false},
      {R"({"statsOutputHex":"6e6f74206a736f6e"})", kZeroStats, false},  // "not json"
      {R"({"statsOutputHex":"7b7dff"})", Value("解析输出失败: invalid UTF-8 sequence at byte 2"),
       true},
  };
  // No stop between the rounds: each start replaces the core of the round before, which brings the
  // new knobs into effect. Fresh ports keep the wait below from reaching the old core.
  for (const Case& c : cases) {
    const std::uint16_t socks = free_port();
    const std::uint16_t api = free_port();
    ASSERT_TRUE(ok(app.call("start_xray", start_args(core_config(socks, api, c.knobs), socks))));
    ASSERT_TRUE(listening(api));
    const Value answer = app.call("get_xray_stats");
    if (c.fails) {
      // The error text is wrapped in a Value so that one `expected` field serves both kinds of
      // case.
      EXPECT_EQ(Value(error_of(answer)), c.expected) << c.knobs;
    } else {
      EXPECT_EQ(value_of(answer), c.expected) << c.knobs;
    }
  }
}

// Tags are removed one command at a time, then outbounds are added one file at a time. What was
// done before a refusal is not undone, as the last check shows.
TEST_F(XrayCore, RelayDeltaRemovesThenAddsAndStopsAtTheFirstRefusedOutbound) {
  Harness app(sandbox);
  const std::filesystem::path journal = sandbox.root() / "journal";
  const std::uint16_t socks = free_port();
  const std::uint16_t api = free_port();
  // The fake core appends each command it receives to the journal and refuses to add "o2". The
  // journal is thus the proof of which commands ran, in which order and with which file contents.
  const std::string knobs = R"({"journal":")" + journal.string() + R"(","refuseTags":["o2"]})";
  ASSERT_TRUE(ok(app.call(
      "start_xray",
      start_args(core_config(socks, api, knobs, R"([{"tag":"direct"},{"tag":"old"}])"), socks))));
  ASSERT_TRUE(listening(api));

  // Both lists are passed as JSON text inside strings, so a call can also hand over text that does
  // not parse.
  auto delta = [&](const std::string& remove, const std::string& add) {
    return app.call("apply_relay_delta", Value(Object{{"removeTagsJson", Value(remove)},
                                                      {"addOutboundsJson", Value(add)}}));
  };
  const std::string file0 = (sandbox.app_data_dir() / "relay-delta-add-0.json").string();
  const std::string file1 = (sandbox.app_data_dir() / "relay-delta-add-1.json").string();
  // "missing" is no outbound of this core, yet the adding still goes ahead. With o2 refused, o3 is
  // not tried; the "#1" in the error is o2's position counted from 0.
  const Value answer = delta(R"(["old","missing"])",
                             R"([{"tag":"o1","settings":{"z":1,"a":[{"y":2,"b":3}]},"protocol":"x"},
                                 {"tag":"o2"},{"tag":"o3"}])");
  EXPECT_EQ(error_of(answer),
            "ado outbound #1 返回非零: outbound o2 refused adding outbounds from " + file1);

  // One rmo line for each tag, then one ado line for each file up to the refused one. The contents
  // show the outbound rewritten with its members in sorted order at each level: "protocol",
  // "settings", "tag", and inside "a" first "b", then "y". Mode 600 is what the file had while the
  // core read it.
  const std::string expected_journal =
      R"({"cmd":"rmo","tags":["old"]})"
      "\n"
      R"({"cmd":"rmo","tags":["missing"]})"
      "\n"
      R"({"cmd":"ado","files":[{"path":")" +
      file0 + R"(","mode":"600","content":)" +
      base::json::quote(
          R"({"outbounds":[{"protocol":"x","settings":{"a":[{"b":3,"y":2}],"z":1},"tag":"o1"}]})") +
      "}]}\n"
      R"({"cmd":"ado","files":[{"path":")" +
      file1 + R"(","mode":"600","content":)" +
      base::json::quote(R"({"outbounds":[{"tag":"o2"}]})") + "}]}\n";
  EXPECT_EQ(testing_support::read_file(journal), expected_journal);
  // The files are gone although the second command failed. Index 2 covers o3, whose turn did not
  // come.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(std::filesystem::exists(sandbox.app_data_dir() /
                                         ("relay-delta-add-" + std::to_string(i) + ".json")));
  }

  // Refusals before any core command runs: nothing more reaches the core.
  EXPECT_EQ(error_of(delta(R"(["ok","-x"])", "[]")), "无效的 outbound 标签: -x");
  EXPECT_EQ(error_of(delta(R"([""])", "[]")), "无效的 outbound 标签: ");
  EXPECT_TRUE(error_of(delta("[1]", "[]")).starts_with("解析 remove_tags 失败: "));
  EXPECT_TRUE(error_of(delta("[]", "{")).starts_with("解析 add_outbounds 失败: "));
  EXPECT_EQ(value_of(delta("[]", "[]")), Value(nullptr));
  // Had the tags been checked one by one while removing, "ok" ahead of "-x" would have left an rmo
  // line here. Two empty lists succeed without running a command.
  EXPECT_EQ(testing_support::read_file(journal), expected_journal);

  // The outbound added before the refusal stayed in the core.
  EXPECT_EQ(error_of(delta("[]", R"([{"tag":"o1"}])")),
            "ado outbound #0 返回非零: existing tag found: o1 adding outbounds from " + file0);
}

// Starts that overlap must be carried out one after another: if two ran at once, each could spawn
// a core and one of them would be left without an owner.
TEST_F(XrayCore, OverlappingStartsNeverLeaveAnUntrackedCore) {
  Harness app(sandbox);
  for (int round = 0; round < 5; ++round) {
    const std::uint16_t socks = free_port();
    const std::string config = core_config(socks, free_port());
    for (const char* id : {"a", "b", "c"}) {
      // send does not wait for an answer, unlike call, so three starts are under way together.
      app.send(Value(Object{
          {"id", Value(id)}, {"cmd", Value("start_xray")}, {"args", start_args(config, socks)}}));
    }
    for (const char* id : {"a", "b", "c"}) {
      const Value answer = app.wait_for([&](const Value& m) {
        const Value* got = m.find("id");
        return got && *got == Value(id);
      });
      EXPECT_TRUE(ok(answer)) << base::json::dump(answer);
    }
    // All three starts succeeded, so two of their cores have been replaced by now, as has the one
    // left from the round before.
    EXPECT_EQ(processes_of(core).size(), 1u) << "round " << round;
  }
  // The exit path stops the core.
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_TRUE(processes_of(core).empty());
}

// ---- a start counts once the core listens; a core that ends later is reported ----

Value machine_state(Harness& app) {
  return value_of(app.call("get_machine_state"));
}

// The id goes up by one with each start, failed ones included, and is 0 before the first. The
// pointers are used unchecked: the state has to hold core.startId as an integer.
std::uint64_t start_id(Harness& app) {
  return static_cast<std::uint64_t>(*machine_state(app).find("core")->find("startId")->as_i64());
}

// Answers to commands have no matching "event" member, so they are passed over without an error.
bool is_machine_changed(const Value& message) {
  const Value* event = message.find("event");
  return event && *event == Value("machine://changed");
}

// A `machine://changed` whose lastExit is start `id`.
std::function<bool(const Value&)> exit_report_of(std::uint64_t id) {
  // Reports that follow a command may carry a null lastExit, which is skipped here. `id` is
  // captured by value because the returned function outlives this call.
  return [id](const Value& m) {
    if (!is_machine_changed(m)) return false;
    const Value* exit = m.find("payload")->find("lastExit");
    return exit && !exit->is_null() &&
           exit->find("startId")->as_i64() == static_cast<std::int64_t>(id);
  };
}

// A start is answered with success once the port is open. These cores end at once, end after 300
// ms without listening, or stay up without listening, and the error must tell the first two from
// the third.
TEST_F(XrayCore, ACoreThatEndsOrNeverListensIsAFailedStartThatSaysWhy) {
  Harness app(sandbox);
  struct Case {
    std::string knobs;
    std::string expected_start;             // the error text up to the core's output
    std::vector<std::string> output_lines;  // each in the text (two streams: order is free)
    bool waits_out_the_bound;
  };
  const std::vector<Case> cases = {
      {R"({"exitAtOnce":true})",
       "xray 启动后退出: ",
       {"fake-xray: starting as asked", "fake-xray: exiting at once as asked"},
       false},
      {R"({"neverListens":true,"crashAfterMs":300})",
       "xray 启动后退出: ",
       {"fake-xray: not listening as asked", "fake-xray: crashing as asked"},
       false},
      {R"({"neverListens":true})",
       "xray 启动后未能监听端口 {port}: ",
       {"fake-xray: not listening as asked"},
       true},
  };
  std::uint64_t last_id = start_id(app);
  // Each case runs through start_xray and then through restart_xray_process. The restart is given
  // no port, yet its error has to name the one from the stored file.
  for (const bool restart : {false, true}) {
    for (const Case& c : cases) {
      const std::uint16_t socks = free_port();
      const std::string config = core_config(socks, free_port(), c.knobs);
      const auto began = std::chrono::steady_clock::now();
      Value answer;
      if (restart) {
        testing_support::write_file(config_path(), config);
        answer = app.call("restart_xray_process");
      } else {
        answer = app.call("start_xray", start_args(config, socks));
      }
      const auto took = std::chrono::steady_clock::now() - began;
      const std::string text = error_of(answer);
      std::string expected = c.expected_start;
      // The port is chosen anew for each round, so the table holds a placeholder of 6 characters
      // that is filled in here; texts without it stay as they are.
      if (auto at = expected.find("{port}"); at != std::string::npos) {
        expected.replace(at, 6, std::to_string(socks));
      }
      EXPECT_TRUE(text.starts_with(expected)) << text;
      for (const std::string& line : c.output_lines) {
        EXPECT_NE(text.find(line), std::string::npos) << c.knobs << ": " << text;
      }
      // Waiting for the port is given up after about 3 s, hence at least 2900 ms. A core that has
      // ended must be noticed sooner, so the other cases have to be answered in under 2500 ms.
      if (c.waits_out_the_bound) {
        EXPECT_GE(took, 2900ms) << c.knobs;
      } else {
        EXPECT_LT(took, 2500ms) << c.knobs;
      }
      // Stopped and forgotten, under a start of its own.
      EXPECT_TRUE(processes_of(core).empty()) << c.knobs;
      EXPECT_EQ(value_of(app.call("is_vpn_running")), Value(false));
      const Value state = machine_state(app);
      EXPECT_EQ(*state.find("core")->find("running"), Value(false));
      EXPECT_TRUE(state.find("core")->find("localPort")->is_null());
      EXPECT_TRUE(state.find("lastExit")->is_null()) << "a failed start is no exit report";
      // A failed start uses up an id as well. Since each loop step makes one start, the id must be
      // exactly one above the last.
      const auto id = static_cast<std::uint64_t>(*state.find("core")->find("startId")->as_i64());
      EXPECT_EQ(id, last_id + 1);
      last_id = id;
    }
  }
}

TEST_F(XrayCore, ACoreThatEndsLaterIsReportedAtOnceAndAStopOfOursIsNot) {
  Harness app(sandbox);
  const Value before = machine_state(app);
  // Compared as text, so the members and their order are fixed along with the values. Id 0 stands
  // for no start yet, and localPort is null while no core runs.
  EXPECT_EQ(base::json::dump(*before.find("core")),
            R"({"running":false,"startId":0,"localPort":null})");
  EXPECT_TRUE(before.find("lastExit")->is_null());
  EXPECT_EQ(*before.find("pending"), Value(0));
  EXPECT_EQ(*before.find("killSwitch"), Value(false));
  EXPECT_NE(before.find("proxy")->find("enable"), nullptr);

  // Stopped by us: the core is gone, and no report names it.
  const std::uint16_t first_port = free_port();
  ASSERT_TRUE(
      ok(app.call("start_xray", start_args(core_config(first_port, free_port()), first_port))));
  const Value running = machine_state(app);
  EXPECT_EQ(base::json::dump(*running.find("core")),
            R"({"running":true,"startId":1,"localPort":)" + std::to_string(first_port) + "}");
  ASSERT_TRUE(ok(app.call("stop_xray")));
  // Each machine command is followed by a report: the start's says running, the stop's not.
  const Value after_start = app.wait_for(is_machine_changed);
  EXPECT_EQ(*after_start.find("payload")->find("core")->find("running"), Value(true));
  const Value after_stop = app.wait_for(is_machine_changed);
  EXPECT_EQ(*after_stop.find("payload")->find("core")->find("running"), Value(false));
  // The process did end, but on request, so lastExit stays null; a client that treats lastExit as
  // a crash would otherwise raise an alarm at every stop.
  EXPECT_TRUE(after_stop.find("payload")->find("lastExit")->is_null());

  const std::uint16_t socks = free_port();
  ASSERT_TRUE(
      ok(app.call("start_xray",
                  start_args(core_config(socks, free_port(), R"({"crashAfterMs":300})"), socks))));
  // The clock starts when the start has been answered, which is after the core began to listen. Of
  // the 900 ms allowed, about 300 are the core's own life and the rest is for noticing and
  // reporting.
  const auto started = std::chrono::steady_clock::now();
  // Id 2, because the core stopped above had id 1.
  const Value report = app.wait_for(exit_report_of(2), 3s);
  const auto after = std::chrono::steady_clock::now() - started;
  // The core ends 300 ms after it listens; the report follows at once, not at a poll.
  EXPECT_LT(after, 900ms);
  const Value& payload = *report.find("payload");
  EXPECT_EQ(base::json::dump(*payload.find("core")),
            R"({"running":false,"startId":2,"localPort":null})");
  const Value& exit = *payload.find("lastExit");
  EXPECT_EQ(*exit.find("code"), Value(70));
  EXPECT_EQ(*exit.find("output"), Value("fake-xray: crashing as asked"));
  // Reported once (no machine command was sent since), and nothing names start 1, which we
  // stopped.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(ok(app.call("is_vpn_running")));
  // Goes through all lines received since the program started. Reports with a null lastExit belong
  // to the commands and are left out of the count.
  int reports = 0;
  for (const std::string& line : app.lines()) {
    auto message = base::json::parse(line);
    if (!message || !is_machine_changed(*message)) continue;
    const Value* exit_seen = message->find("payload")->find("lastExit");
    if (exit_seen->is_null()) continue;
    EXPECT_EQ(exit_seen->find("startId")->as_i64(), 2) << line;
    ++reports;
  }
  EXPECT_EQ(reports, 1);
  // Later answers still carry the last exit.
  EXPECT_EQ(machine_state(app).find("lastExit")->find("startId")->as_i64(), 2);
}

TEST(XrayOrphans, CoresOfThisInstallationAreEndedAtStartUpAndLogged) {
  Sandbox sandbox;
  // Quotes of every kind in the installation folder must survive the script's quoting.
  const auto core =
      sandbox.install_fake_core("it's \xE2\x80\x98q\xE2\x80\x99 \xE2\x80\x9A\xE2\x80\x9B");
  sandbox.install_fake_tools();
  // Has the same file name but another folder, so a clean-up that went by the name "xray" alone
  // would end this one too.
  const auto other = sandbox.root() / "other" / "bin" / "xray";
  testing_support::place_fake_core(other);
  const auto idle_config = sandbox.root() / "idle.json";
  // With no inbounds the cores take no port, so several can run from this one file at the same
  // time.
  testing_support::write_file(idle_config, R"({"inbounds":[]})");

  auto start = [&](const std::filesystem::path& program) {
    auto child = platform::spawn({.program = program, .args = {"-config", idle_config.string()}},
                                 platform::SpawnOptions{});
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  };
  std::vector<platform::Child> orphans;
  orphans.push_back(start(core));
  orphans.push_back(start(core));
  platform::Child stranger = start(other);
  // Both must be visible as processes of this path before the program starts, or its clean-up
  // could look too early and count fewer than 2.
  ASSERT_TRUE(eventually([&] { return processes_of(core).size() == 2; }));

  Harness app(sandbox);
  EXPECT_TRUE(app.wait_for_log([](const std::string& line) {
    return line.ends_with("[INFO] [startup-cleanup] 已结束 2 个孤儿 xray 进程");
  })) << testing::PrintToString(app.log_lines());
  for (auto& orphan : orphans) {
    // The outer value says whether asking worked, the inner one whether the process has ended.
    // Both are needed, as a running child also gives a successful but empty answer.
    EXPECT_TRUE(eventually([&] {
      auto ended = orphan.try_wait();
      return ended && ended->has_value();
    }));
  }
  auto still = stranger.try_wait();
  EXPECT_TRUE(still && !still->has_value());
  (void)stranger.terminate();
  (void)stranger.wait();

  // With nothing left over, a later start logs nothing about orphans.
  app.close_input();
  ASSERT_EQ(app.wait_exit(), 0);
  Harness again(sandbox);
  // The searched word occurs in the line for ended orphans and in the one for a skipped clean-up,
  // so neither may have been logged.
  for (const std::string& line : again.log_lines()) EXPECT_EQ(line.find("孤儿"), std::string::npos);
}

// The clean-ups that run PowerShell do not hold the window: the setup is done before they
// end, a PowerShell that hangs is ended at its limit and logged, and what they clean is not
// made anew before they are over (a core would be taken for an orphan, rules purged).
TEST(XrayOrphans, PowerShellCleanUpsRunBesideTheWindowWithinTheirLimit) {
  // `powershell_wait_ms` goes into the file the fake powershell reads; `cut` says whether the
  // limit is expected to end it.
  struct Case {
    const char* name;
    const char* powershell_wait_ms;  // "": it hangs
    bool cut;
  };
  const Case cases[] = {
      {"slow", "1500", false},
      {"hung", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    sandbox.install_fake_core();
    sandbox.install_fake_tools();
    testing_support::write_file(sandbox.host_root() / "hang-powershell", c.powershell_wait_ms);
    // The slow script needs 1500 ms and has 20000, so it finishes in time. The hung one would not
    // finish at all and is ended after 1500 ms.
    sandbox.set_env("NORTWICK_TEST_STARTUP_TOOL_LIMIT_MS", c.cut ? "1500" : "20000");

    Harness app(sandbox);
    // The lines received by the time the setup is done. A log line at this index or later was
    // therefore written after it.
    const std::size_t ready_at = app.lines().size();
    const std::uint16_t socks = free_port();
    // The start is held back until the clean-up is over, so it gets 30 s here, more than the 20 s
    // limit of the slow case.
    EXPECT_EQ(value_of(app.call("start_xray", start_args(core_config(socks, free_port()), socks),
                                30s)),
              Value(nullptr));
    EXPECT_EQ(value_of(app.call("enable_kill_switch",
                                Value(Object{{"proxyPort", Value(socks)},
                                             {"nodeIps", Value(base::json::Array{})}}),
                                30s)),
              Value(nullptr));
    // Both waited for the clean-ups, which came after the setup was done.
    auto line_at = [&](const std::string& part) {
      // Answers the index of the first line that contains `part`, or the number of lines when
      // there is none; the checks below read that number as "not logged".
      const auto& lines = app.lines();
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(part) != std::string::npos) return i;
      }
      return lines.size();
    };
    const std::size_t orphans_at = line_at("孤儿 xray 清理跳过: 执行 powershell 失败: ");
    const std::size_t purge_at = line_at("Kill Switch 规则清理超时，改用固定名称删除: ");
    if (c.cut) {
      EXPECT_GE(orphans_at, ready_at);
      // Needed beside the check before it, since the index for "not found" is at least `ready_at`
      // too.
      EXPECT_LT(orphans_at, app.lines().size());
      EXPECT_NE(app.lines()[orphans_at].find("did not finish within 1500 ms and was killed"),
                std::string::npos);
      EXPECT_GE(purge_at, ready_at);
      EXPECT_LT(purge_at, app.lines().size());
    } else {
      EXPECT_EQ(orphans_at, app.lines().size()) << "a clean-up that ended in time logs nothing";
      EXPECT_EQ(purge_at, app.lines().size());
    }
    // The core started after the clean-up still runs, and the rules added after the purge stay.
    EXPECT_EQ(value_of(app.call("is_vpn_running")), Value(true));
    EXPECT_EQ(value_of(app.call("is_kill_switch_active")), Value(true));
    // With the file gone the fake powershell no longer waits, so whatever the program runs through
    // it while exiting is not held up.
    std::filesystem::remove(sandbox.host_root() / "hang-powershell");
    app.close_input();
    EXPECT_EQ(app.wait_exit(30s), 0);
  }
}

}  // namespace
