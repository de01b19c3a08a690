// The connection commands that start the core or take the system proxy behind the update gate,
// and connect and disconnect, through a real nortwick-headless with the fake core, the guard
// and the stand-in service's release policy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/answers.h"
#include "tests/support/harness.h"
#include "tests/support/stand_in_service.h"

namespace {

using base::json::Array;
using base::json::Object;
using testing_support::error_of;
using testing_support::free_port;
using testing_support::Harness;
using testing_support::kDeadHost;
using testing_support::ok;
using testing_support::Sandbox;
using testing_support::StandInService;
using testing_support::Value;
using testing_support::value_of;
using namespace std::chrono_literals;

// The proxy store as it stands with no proxy set. Comparing the whole text shows that a refused
// command changed nothing at all, not even one field.
const std::string kSystemDefaultProxy = R"({"flags":1,"proxy_server":"","proxy_bypass":""})";

// Builds a core configuration with a SOCKS inbound on the given port and an API inbound on another
// free port. The first has to equal the localPort sent with it, which start() below takes care of.
std::string core_config(std::uint16_t socks) {
  return R"({"inbounds":[{"tag":"socks","port":)" + std::to_string(socks) +
         R"(,"listen":"127.0.0.1","protocol":"socks"},{"tag":"api","port":)" +
         std::to_string(free_port()) +
         R"(,"listen":"127.0.0.1","protocol":"dokodemo-door"}],)"
         R"("outbounds":[{"tag":"direct","protocol":"freedom"}]})";
}

// The order of the entries matters: a test below reads latest_version as data[3] and min_version
// as data[4]. An entry added before them would shift both.
Object policy(const std::string& latest, const std::string& min,
              const std::string& platform = "windows") {
  return Object{{"platform", Value(platform)}, {"release_platform", Value("windows-x86_64")},
                {"available", Value(true)},    {"latest_version", Value(latest)},
                {"min_version", Value(min)},   {"url", Value("https://tidemark.example/download")},
                {"changelog", Value("fixes")}};
}

class HeadlessConnection : public ::testing::Test {
 protected:
  // core is set from the sandbox, so sandbox has to be declared before it. The tools and the
  // service's addresses are put in place here, before a test body starts its first Harness.
  HeadlessConnection() : core(sandbox.install_fake_core()) {
    sandbox.install_fake_tools();
    for (const auto& [name, value] : service.client_environment()) sandbox.set_env(name, value);
  }
  ~HeadlessConnection() override {
    // A test that fails midway may leave its core running on its own.
    testing_support::kill_processes_of(core);
  }
  // Replaces the reply of the service, so the next check_client_version in the same run can be
  // judged by a different policy.
  void set_policy(Object data) { service.release_policy({{"data", Value(std::move(data))}}); }
  // Returns the raw answer, because some tests expect a value and others an error. The same port
  // goes into the configuration and into localPort.
  Value start(Harness& app, const std::string& command, std::uint16_t port) {
    return app.call(
        command, Value(Object{{"config", Value(core_config(port))}, {"localPort", Value(port)}}));
  }

  Sandbox sandbox;
  std::filesystem::path core;
  StandInService service;
};

TEST_F(HeadlessConnection, CheckClientVersionJudgesThePolicyOfTheService) {
  Harness app(sandbox);
  set_policy(policy("1.0.14", "", "macos"));
  // A policy for another platform is unusable, and with no earlier judgement to fall back on the
  // check fails. Nothing may be cached either, or a later run would start from a policy that was
  // turned down.
  EXPECT_EQ(error_of(app.call("check_client_version")), "Release policy unavailable");
  EXPECT_FALSE(std::filesystem::exists(sandbox.app_data_dir() / "endpoint_cache.release.json"));

  // The client is version 1.0.13. A latest version equal to it gives ok and 1.0.14 gives an
  // available update, but a minimum of 1.0.14 lies above the client and forces the update.
  const std::pair<Object, std::string> cases[] = {
      {policy("1.0.13", ""), "ok"},
      {policy("1.0.14", ""), "update_available"},
      {policy("1.0.20", "1.0.14"), "force_update"},
  };
  for (const auto& [data, status] : cases) {
    set_policy(data);
    // Compares the serialised text, so the order of the keys and the absence of further ones are
    // checked along with the values.
    EXPECT_EQ(base::json::dump(value_of(app.call("check_client_version"))),
              R"({"status":")" + status + R"(","current_version":"1.0.13","latest_version":")" +
                  data[3].second.as_string() + R"(","min_version":")" + data[4].second.as_string() +
                  R"(","update_url":"https://tidemark.example/download","changelog":"fixes",)"
                  R"("force_message":""})");
  }
  // A policy for no release of this platform leaves the last judgement in force.
  set_policy(policy("1.0.14", "", "Windows"));
  // The platform differs only in its capital W, so names are compared exactly. Had this policy
  // been accepted, 1.0.14 without a minimum would have turned the status into update_available.
  EXPECT_EQ(value_of(app.call("check_client_version")).find("status")->as_string(), "force_update");
}

// Three runs of the program share one sandbox: the first learns of the forced update, the second
// has only what was saved, and the third gets a policy that lifts it.
TEST_F(HeadlessConnection, AForcedUpdateStopsEveryStartUntilANewerPolicyLiftsIt) {
  const std::uint16_t port = free_port();
  set_policy(policy("1.0.20", "1.0.14"));
  {
    Harness app(sandbox);
    EXPECT_EQ(value_of(app.call("check_client_version")).find("status")->as_string(),
              "force_update");
    EXPECT_EQ(error_of(start(app, "start_vpn", port)), "UPDATE_REQUIRED");
    EXPECT_EQ(error_of(start(app, "start_xray", port)), "UPDATE_REQUIRED");
    EXPECT_EQ(error_of(app.call(
                  "set_proxy", Value(Object{{"host", Value("127.0.0.1")}, {"port", Value(port)}}))),
              "UPDATE_REQUIRED");
    EXPECT_EQ(error_of(app.call("restart_xray_process")), "UPDATE_REQUIRED");
    EXPECT_EQ(value_of(app.call("is_vpn_running")), Value(false));
    // The gate has to act before any side effect: no configuration written, no proxy lease taken
    // and the system proxy left as it was.
    EXPECT_FALSE(std::filesystem::exists(sandbox.app_data_dir() / "config.json"));
    EXPECT_FALSE(std::filesystem::exists(sandbox.lease_path()));
    EXPECT_EQ(sandbox.proxy_store(), kSystemDefaultProxy);

    // Everything that disconnects still works.
    for (const char* command : {"stop_xray", "stop_vpn", "clear_proxy", "disable_kill_switch"}) {
      EXPECT_EQ(value_of(app.call(command)), Value(nullptr)) << command;
    }
    // The kill switch stays usable too, both on and off, so the gate covers connecting and not
    // protection.
    EXPECT_EQ(value_of(app.call("enable_kill_switch",
                                Value(Object{{"proxyPort", Value(port)},
                                             {"nodeIps", Value(Array{Value("203.0.113.9")})}}))),
              Value(nullptr));
    EXPECT_EQ(value_of(app.call("disable_kill_switch")), Value(nullptr));
    // This run has to be over before the next begins, so that the next one works from what was
    // saved on disk.
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
  }
  {
    // A new run with the service out of reach still has the saved policy.
    sandbox.set_env("NORTWICK_TEST_SERVICE_HOST", std::string(kDeadHost));
    Harness app(sandbox);
    // No version check comes before this call and the service cannot be reached, so the refusal
    // rests on the policy saved by the run before.
    EXPECT_EQ(error_of(start(app, "start_xray", port)), "UPDATE_REQUIRED");
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
  }
  sandbox.set_env("NORTWICK_TEST_SERVICE_HOST", service.host());
  // The minimum equals the client's own version, and a client at the minimum is not below it, so
  // the block is lifted.
  set_policy(policy("1.0.13", "1.0.13"));
  Harness app(sandbox);
  EXPECT_EQ(value_of(app.call("check_client_version")).find("status")->as_string(), "ok");
  EXPECT_EQ(value_of(start(app, "start_vpn", port)), Value(nullptr));
  EXPECT_EQ(value_of(app.call("is_vpn_running")), Value(true));
  // A successful start_vpn does both jobs: the core runs and the system proxy points at its local
  // port. stop_vpn has to undo both, as the last two checks show.
  EXPECT_EQ(base::json::dump(value_of(app.call("get_system_proxy_info"))),
            R"({"enable":true,"host":"127.0.0.1","port":)" + std::to_string(port) + "}");
  EXPECT_EQ(value_of(app.call("stop_vpn")), Value(nullptr));
  EXPECT_EQ(value_of(app.call("is_vpn_running")), Value(false));
  EXPECT_EQ(value_of(app.call("is_system_proxy_enabled")), Value(false));
}

}  // namespace

namespace {

// Pins down the order of the steps. Connecting starts the core and then sets the proxy;
// disconnecting deals with the proxy's lease and then stops the core. A failure leaves the earlier
// steps as they are.
TEST_F(HeadlessConnection, NoStepIsUndoneWhenALaterOneFails) {
  const std::uint16_t port = free_port();
  // Without its guard program the proxy step fails after the core has started.
  std::filesystem::remove(sandbox.guard_path());
  Harness app(sandbox);
  const Value started = start(app, "start_vpn", port);
  EXPECT_FALSE(ok(started));
  // Rules out the update gate as the reason, since that would refuse before the core starts and
  // the next check would make no sense.
  EXPECT_NE(error_of(started), "UPDATE_REQUIRED");
  EXPECT_EQ(value_of(app.call("is_vpn_running")), Value(true));

  // A lease that cannot be read stops the disconnect before the core.
  std::filesystem::create_directories(sandbox.lease_path());
  // A directory at the lease's path cannot be read as a file, so the disconnect fails at its first
  // step and the core goes on running. Once it is removed the same command succeeds, so a failed
  // disconnect can be tried again.
  EXPECT_FALSE(ok(app.call("stop_vpn")));
  EXPECT_EQ(value_of(app.call("is_vpn_running")), Value(true));
  std::filesystem::remove(sandbox.lease_path());
  EXPECT_EQ(value_of(app.call("stop_vpn")), Value(nullptr));
  EXPECT_EQ(value_of(app.call("is_vpn_running")), Value(false));
}

// A client started with another account's credentials would set that account's proxy, and the
// desktop user's traffic would pass outside it while the window says connected.
TEST_F(HeadlessConnection, AConnectAsAnotherUserThanTheDesktopsIsRefusedBeforeAnythingChanges) {
  const std::uint16_t port = free_port();
  // This file tells the client who the desktop's user is. A name other than that of the account
  // running the test brings about the refusal.
  testing_support::write_file(sandbox.host_root() / "desktop-user", "someone-else\n");
  Harness app(sandbox);
  const std::string refused =
      "程序正以其他用户的身份运行，无法设置当前桌面用户的系统代理，请以当前登录的用户身份运行";
  EXPECT_EQ(error_of(start(app, "start_vpn", port)), refused);
  EXPECT_EQ(value_of(app.call("is_vpn_running")), Value(false));
  EXPECT_EQ(error_of(app.call("set_proxy", Value(Object{{"host", Value("127.0.0.1")},
                                                        {"port", Value(port)}}))),
            refused);
  // No lease and an unchanged store show that the user is compared before the proxy is touched,
  // and the check above shows that the core was not started either.
  EXPECT_FALSE(std::filesystem::exists(sandbox.lease_path()));
  EXPECT_EQ(sandbox.proxy_store(), kSystemDefaultProxy);

  // The desktop's own user connects.
  testing_support::write_file(sandbox.host_root() / "desktop-user",
                              std::string(::getpwuid(::geteuid())->pw_name) + "\n");
  // The same process now accepts the call after the file has changed, so the user is looked up for
  // each attempt and not once at start-up.
  EXPECT_EQ(value_of(start(app, "start_vpn", port)), Value(nullptr));
  EXPECT_EQ(value_of(app.call("stop_vpn")), Value(nullptr));
}

TEST_F(HeadlessConnection, TheGateWaitsForTheStartUpTaskButArgumentErrorsDoNot) {
  // A slow portal keeps the start-up task, and so the manager lock, busy.
  service.reply("/", {{"delay_ms", Value(1500)}});
  // The delay has to be set before the client starts, because its start-up task sends the request
  // right away.
  Harness app(sandbox);
  auto asked = std::chrono::steady_clock::now();
  // The missing key is reported in under a second although the portal takes 1.5 s, so arguments
  // are decoded before the command waits for the lock.
  EXPECT_EQ(error_of(app.call("start_vpn", Value(Object{{"config", Value("{}")}}))),
            "invalid argument `localPort` of command `start_vpn`: the key is missing");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

  // The clock starts afresh for a call with good arguments, which has to wait until the start-up
  // task is done.
  asked = std::chrono::steady_clock::now();
  EXPECT_EQ(value_of(app.call("set_proxy", Value(Object{{"host", Value("127.0.0.1")},
                                                        {"port", Value(free_port())}}))),
            Value(nullptr));
  // The portal's delay is 1.5 s, but part of it has passed by the time of this call. The bound of
  // 1 s leaves half a second for the start and the refused call before it.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(value_of(app.call("clear_proxy")), Value(nullptr));
}

}  // namespace
