// The diagnostic probes through the fake core's SOCKS inbound, against the stand-in service's
// generate-204 check and echo services, driven through nortwick-headless.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/answers.h"
#include "tests/support/harness.h"
#include "tests/support/stand_in_service.h"

namespace {

using base::json::Object;
using testing_support::free_port;
using testing_support::Harness;
using testing_support::kDeadHost;
using testing_support::Sandbox;
using testing_support::StandInService;
using testing_support::Value;
using namespace std::chrono_literals;

// A request goes from the program to the core's inbound on socks_port and from there to the
// service. Tests that use through_inbound() call start_core() first; those about a closed port
// pass port 1 instead.
class HeadlessProbes : public ::testing::Test {
 protected:
  HeadlessProbes() : core(sandbox.install_fake_core()), socks_port(free_port()) {
    sandbox.install_fake_tools();
  }
  ~HeadlessProbes() override {
    // A test that fails midway may leave its core running on its own.
    testing_support::kill_processes_of(core);
  }
  // Starts the core with its SOCKS inbound on socks_port.
  void start_core(Harness& app) {
    // The port in this config and the localPort argument below both come from socks_port and must
    // agree, as the probes are later sent to that same port.
    const std::string config = R"({"inbounds":[{"tag":"socks","port":)" +
                               std::to_string(socks_port) +
                               R"(,"listen":"127.0.0.1","protocol":"socks"}],)"
                               R"("outbounds":[{"tag":"direct","protocol":"freedom"}]})";
    const Value started = app.call(
        "start_xray", Value(Object{{"config", Value(config)}, {"localPort", Value(socks_port)}}));
    // A fatal check leaves only the function it stands in: after a failed start the test body goes
    // on, and its own checks then fail as well.
    ASSERT_TRUE(started.find("ok")->as_bool()) << base::json::dump(started);
    // The core binds its inbound shortly after it has been started.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Tries every 20 ms for up to 5 s. Each round opens a new socket, because one whose connect
    // has failed cannot be relied on for another attempt.
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(socks_port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the core's inbound did not open";
  }
  void SetUp() override {
    // Comes before the loop below, which moves three hosts to the dead address; for a name set by
    // both, the later value has to be the dead one.
    for (const auto& [name, value] : service.client_environment()) sandbox.set_env(name, value);
    // The start-up task asks nothing of this service.
    for (const char* name : {"NORTWICK_TEST_SERVICE_HOST", "NORTWICK_TEST_REGION_PORTAL_HOST",
                             "NORTWICK_TEST_CONNECTIVITY_CHECK_HOST"}) {
      sandbox.set_env(name, std::string(kDeadHost));
    }
  }
  // 20 s is well above the limits of the probes themselves, about 6 s and 5 s, so a probe that
  // times out still delivers its own error before the call gives up.
  Value call(Harness& app, const std::string& command, Object args) {
    return app.call(command, Value(std::move(args)), 20s);
  }
  Value through_inbound(Harness& app, const std::string& command) {
    return call(app, command, {{"localPort", Value(socks_port)}});
  }
  // Returns an empty text when there is no error member, so the caller's comparison fails instead
  // of a null pointer being read.
  static std::string error_of(const Value& answer) {
    EXPECT_FALSE(answer.find("ok")->as_bool()) << base::json::dump(answer);
    const Value* error = answer.find("error");
    return error ? error->as_string() : "";
  }
  // The value is looked at only when "ok" is true, since a refused call need not have one.
  // Fractions do not count.
  static bool is_number(const Value& answer) {
    return answer.find("ok")->as_bool() && answer.find("value")->is_integer();
  }

  Sandbox sandbox;
  std::filesystem::path core;
  std::uint16_t socks_port;
  StandInService service;
};

TEST_F(HeadlessProbes, ProbeTunnelPassesAnyTwoHundredAndReportsEveryFailure) {
  Harness app(sandbox);
  start_core(app);
  // No reply has been set for the check yet, so this runs against the service's own answer; the
  // next two calls replace it.
  EXPECT_TRUE(is_number(through_inbound(app, "probe_tunnel")));
  service.reply("/generate_204", {{"status", Value(200)}, {"body", Value("fine")}});
  EXPECT_TRUE(is_number(through_inbound(app, "probe_tunnel")));
  service.reply("/generate_204", {{"status", Value(500)}});
  EXPECT_EQ(error_of(through_inbound(app, "probe_tunnel")), "探测返回状态 500");

  // Nothing listens on the local port: fails at once.
  auto asked = std::chrono::steady_clock::now();
  const std::string refused = error_of(call(app, "probe_tunnel", {{"localPort", Value(1)}}));
  // Only the fixed beginning is compared, because the rest describes the cause.
  EXPECT_TRUE(refused.starts_with("探测失败: ")) << refused;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);

  // A check that never answers ends with the request's time-out.
  service.reply("/generate_204", {{"delay_ms", Value(9000)}});
  asked = std::chrono::steady_clock::now();
  const std::string timed_out = error_of(through_inbound(app, "probe_tunnel"));
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(timed_out.starts_with("探测失败: ")) << timed_out;
  // The reply is due after 9 s, so an end before 8 s can only be the time-out and not a late
  // answer. Together the bounds place it near 6 s.
  EXPECT_GE(waited, 5900ms);
  EXPECT_LT(waited, 8s);
}

TEST_F(HeadlessProbes, ExitIpAsksTheServicesInOrderUntilOneGivesAnAddress) {
  Harness app(sandbox);
  start_core(app);
  // The first answers an HTML page, the second a 500 with a short plain text.
  service.reply("/e1/ip", {{"status", Value(200)}, {"body", Value("<html>blocked</html>")}});
  service.reply("/e2/ip", {{"status", Value(500)}, {"body", Value("  203.0.113.7 \r\n")}});
  Value answer = through_inbound(app, "get_exit_ip");
  // A failed call has no "value"; comparing a null Value then fails the check without reading
  // through a null pointer.
  EXPECT_EQ(answer.find("value") ? *answer.find("value") : Value(), Value("203.0.113.7"));

  // The second answers one byte too many: the third, the service's own echo, gives the caller.
  service.reply("/e2/ip", {{"status", Value(200)}, {"body", Value(std::string(64, '1'))}});
  answer = through_inbound(app, "get_exit_ip");
  EXPECT_EQ(answer.find("value") ? *answer.find("value") : Value(), Value("127.0.0.1"));

  EXPECT_EQ(error_of(call(app, "get_exit_ip", {{"localPort", Value(1)}})), "无法获取出口 IP");
}

TEST_F(HeadlessProbes, NodeLatencyMeasuresTheConnectToTheFirstAddress) {
  Harness app(sandbox);
  // No core is started in this test: the command connects to the given address directly.
  const Value open = call(app, "test_node_latency",
                          {{"address", Value("127.0.0.1")}, {"port", Value(service.port())}});
  EXPECT_TRUE(is_number(open)) << base::json::dump(open);
  const Value by_name = call(app, "test_node_latency",
                             {{"address", Value("localhost")}, {"port", Value(service.port())}});
  EXPECT_TRUE(by_name.find("ok")->as_bool()) << base::json::dump(by_name);

  const std::pair<Object, std::string> failures[] = {
      {{{"address", Value("127.0.0.1")}, {"port", Value(1)}},
       "连接失败: Connection refused (os error 111)"},
      {{{"address", Value("no-such-host.invalid")}, {"port", Value(80)}}, "地址解析失败: "},
      // Cut at its NUL this would be the service's own address.
      {{{"address", Value(std::string("127.0.0.1\0.evil", 15))}, {"port", Value(service.port())}},
       "地址解析失败: invalid socket address"},
  };
  for (const auto& [args, expected] : failures) {
    const std::string error = error_of(call(app, "test_node_latency", args));
    EXPECT_TRUE(error.starts_with(expected)) << error;
  }

  // A listener whose queue is full drops further handshakes: the connect times out.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind() picks a free one; getsockname() below writes it back into this
  // structure for the fillers and the command.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  // On Linux a backlog of 0 still leaves room for one finished connection, so the first filler
  // takes it and the second meets a full queue. Both are non-blocking, or that second connect
  // would hold up the test.
  for (int i = 0; i < 2; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // Lets the handshake of the first filler finish, so the queue is full before the measured
  // connect begins.
  std::this_thread::sleep_for(100ms);
  const auto asked = std::chrono::steady_clock::now();
  const std::string timed_out =
      error_of(call(app, "test_node_latency",
                    {{"address", Value("127.0.0.1")}, {"port", Value(ntohs(address.sin_port))}}));
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(timed_out.starts_with("连接失败: ")) << timed_out;
  // Nothing accepts on the listener, so the connect can end only by its limit, which these bounds
  // place near 5 s.
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 7s);
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

}  // namespace
