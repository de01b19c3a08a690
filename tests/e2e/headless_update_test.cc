// The application update against the stand-in service: keys and signatures are made for each
// test with the minisign tool, the package is a small script that records how it was started.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/base64.h"
#include "tests/support/answers.h"
#include "tests/support/harness.h"
#include "tests/support/stand_in_service.h"

namespace {

using base::json::Object;
using testing_support::free_port;
using testing_support::Harness;
using testing_support::Sandbox;
using testing_support::StandInService;
using testing_support::Value;
using namespace std::chrono_literals;

// A failed run is reported but does not stop the test, and the helper then returns an empty
// string. The message is the tool's error output if it ran, or the start error if it did not.
std::string run_minisign(const std::vector<std::string>& args) {
  auto run = platform::run_to_completion({.program = "minisign", .args = args, .timeout = 20s});
  EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->err : run.error());
  return run ? run->out : "";
}

class HeadlessUpdate : public ::testing::Test {
 protected:
  // The core is installed while the members are initialised, which works because sandbox is
  // declared before core and so already exists.
  HeadlessUpdate() : core(sandbox.install_fake_core()) { sandbox.install_fake_tools(); }
  // A test that fails midway may leave its core running on its own.
  ~HeadlessUpdate() override {
    for (int pid : core_processes()) ::kill(pid, SIGKILL);
  }
  // Processes are looked up by the path of this sandbox's core, so the clean-up cannot hit a core
  // that belongs to another sandbox.
  std::vector<int> core_processes() const { return testing_support::processes_of(core); }
  // All of this goes into the sandbox environment before a test creates its Harness, because a
  // process receives its environment when it starts.
  void SetUp() override {
    for (const auto& [name, value] : service.client_environment()) sandbox.set_env(name, value);
    std::filesystem::create_directories(temp_dir());
    // Temporary files stay inside the sandbox, so a test can check that none are left and that the
    // installer's folder was made there.
    sandbox.set_env("TMPDIR", temp_dir().string());
    sandbox.set_env("UPDATE_MARKER", marker().string());
    // -G makes a new key pair and -W leaves the secret key without a password, so neither this run
    // nor the later signing stops at a prompt.
    run_minisign({"-G", "-W", "-p", key_file("pub"), "-s", key_file("key")});
    // The client takes the public key as base64 of the whole key file, comment line included, and
    // not as the bare key line.
    sandbox.set_env("NORTWICK_TEST_UPDATER_PUBLIC_KEY",
                    base::base64_encode(testing_support::read_file(key_file("pub"))));
  }
  std::filesystem::path temp_dir() const { return sandbox.root() / "tmp"; }
  std::filesystem::path marker() const { return sandbox.root() / "installed"; }
  std::string key_file(const std::string& ext) const {
    return (sandbox.root() / ("update." + ext)).string();
  }

  // A package of several chunks that writes its switches and its own path to the marker file,
  // renamed into place so that the file is never seen half written.
  std::string make_package() const {
    // The script writes its arguments, a newline and its own path, with no newline at the end. A
    // reader can therefore split at the first newline and take the rest as the path.
    std::string script =
        "#!/bin/sh\nprintf '%s\\n%s' \"$*\" \"$0\" > \"$UPDATE_MARKER.part\" && "
        "mv \"$UPDATE_MARKER.part\" \"$UPDATE_MARKER\"\n";
    // The filler lines are shell comments, so they change the size and not the behaviour. The 3000
    // lines add 55890 bytes: 15 fixed characters each, plus 10890 digits.
    for (int i = 0; i < 3000; ++i) script += "# filler line " + std::to_string(i) + "\n";
    return script;
  }
  // Base64 of the ".minisig" text over `package`; legacy signs the data itself.
  std::string sign(const std::string& package, bool legacy = false) const {
    // The same file is overwritten at each call, so its signature has to be read back before the
    // next package is signed, as happens below.
    const std::filesystem::path file = sandbox.root() / "signed.bin";
    testing_support::write_file(file, package);
    std::vector<std::string> args = {"-S",
                                     "-s",
                                     key_file("key"),
                                     "-m",
                                     file.string(),
                                     "-x",
                                     file.string() + ".minisig",
                                     "-t",
                                     "release 1.0.14"};
    // Inserting at position 1 puts -l right behind -S, which gives "-S -l -s ...".
    if (legacy) args.insert(args.begin() + 1, "-l");
    run_minisign(args);
    return base::base64_encode(testing_support::read_file(file.string() + ".minisig"));
  }
  void offer(const std::string& package, const std::string& signature, bool chunked) {
    // The bytes travel as base64 because the control request is JSON.
    const Value spec(Object{{"path", Value("/downloads/nortwick-setup.sh")},
                            {"base64", Value(base::base64_encode(package))},
                            {"chunked", Value(chunked)}});
    service.control("/__stand-in/package", &spec);
    const Object entry{{"url", Value("https://" + service.host() + "/downloads/nortwick-setup.sh")},
                       {"signature", Value(signature)}};
    // The manifest has no notes; the check is expected to answer an empty string for them.
    const Value manifest(Object{{"path", Value("/api/v1/updater/windows/x86_64/1.0.13")},
                                {"manifest", Value(Object{
                                                 {"version", Value("1.0.14")},
                                                 {"pub_date", Value("2026-12-01T00:00:00Z")},
                                                 {"platforms", Value(Object{
                                                                   {"windows-x86_64", Value(entry)},
                                                               })},
                                             })}});
    service.control("/__stand-in/updater", &manifest);
  }
  // A null manifest makes the service offer nothing at this path, and a check then answers null.
  // The package itself stays available for download.
  void withdraw() {
    const Value none(Object{{"path", Value("/api/v1/updater/windows/x86_64/1.0.13")},
                            {"manifest", Value(nullptr)}});
    service.control("/__stand-in/updater", &none);
  }
  // Returns void because ASSERT_EQ leaves the function with a plain return. The same free port
  // goes into the inbound of the configuration and into localPort.
  static void connect(Harness& app) {
    const std::uint16_t port = free_port();
    const std::string config = R"({"inbounds":[{"tag":"socks","port":)" + std::to_string(port) +
                               R"(,"listen":"127.0.0.1","protocol":"socks"}],"outbounds":[]})";
    ASSERT_EQ(value_of(app.call("start_vpn", Value(Object{{"config", Value(config)},
                                                          {"localPort", Value(port)}}))),
              Value(nullptr));
  }
  static std::vector<Value> progress_events(const Harness& app) {
    std::vector<Value> events;
    for (const std::string& line : app.lines()) {
      // Output that is not a JSON object is skipped, so other lines between the events do no harm.
      auto parsed = base::json::parse(line);
      if (!parsed || !parsed->is_object()) continue;
      const Value* event = parsed->find("event");
      if (event && event->as_string() == "updater://progress") {
        events.push_back(*parsed->find("payload"));
      }
    }
    return events;
  }
  // An answer without a value counts as null, so commands that return nothing can be compared with
  // Value(nullptr).
  static Value value_of(const Value& answer) {
    EXPECT_TRUE(answer.find("ok")->as_bool()) << base::json::dump(answer);
    const Value* value = answer.find("value");
    return value ? *value : Value(nullptr);
  }

  // Members are destroyed in reverse order: the service goes first and the sandbox last. The
  // fixture's destructor body runs before that, while the core path can still be used to find
  // processes.
  Sandbox sandbox;
  std::filesystem::path core;
  StandInService service;
};

TEST_F(HeadlessUpdate, AFoundUpdateStaysPendingAndIsInstalledAfterItsDownload) {
  const std::string package = make_package();
  offer(package, sign(package), /*chunked=*/false);
  Harness app(sandbox);
  // Connected: the exit clean-up before the installer disconnects.
  const std::uint16_t port = free_port();
  const std::string config = R"({"inbounds":[{"tag":"socks","port":)" + std::to_string(port) +
                             R"(,"listen":"127.0.0.1","protocol":"socks"}],"outbounds":[]})";
  ASSERT_EQ(value_of(app.call(
                "start_vpn", Value(Object{{"config", Value(config)}, {"localPort", Value(port)}}))),
            Value(nullptr));

  EXPECT_EQ(base::json::dump(value_of(app.call("check_app_update"))),
            R"({"version":"1.0.14","notes":""})");
  // A later check that finds nothing leaves the found update pending.
  withdraw();
  EXPECT_EQ(value_of(app.call("check_app_update")), Value(nullptr));

  // Sent without waiting for an answer, since a successful install ends the program. The exit is
  // what the test waits for.
  app.send(Value(
      Object{{"id", Value(900)}, {"cmd", Value("install_app_update")}, {"args", Value(Object{})}}));
  EXPECT_EQ(app.wait_exit(20s), 0);
  // Flags 1 means that no proxy is set. Together with the missing lease and the empty process list
  // it shows that the whole disconnect was done by the time the program ended.
  EXPECT_EQ(base::json::parse(sandbox.proxy_store())->find("flags")->as_u64(), 1u);
  EXPECT_FALSE(std::filesystem::exists(sandbox.lease_path()));
  EXPECT_TRUE(core_processes().empty());

  const std::vector<Value> events = progress_events(app);
  ASSERT_GE(events.size(), 2u);
  std::uint64_t previous = 0;
  for (const Value& event : events) {
    const std::uint64_t downloaded = *event.find("downloaded")->as_u64();
    // Starting from 0, each count has to be larger than the one before, so neither a repeated
    // count nor an event with 0 bytes passes.
    EXPECT_GT(downloaded, previous);
    previous = downloaded;
    // The package was offered with a length, so the total is known from the first event on.
    EXPECT_EQ(event.find("total")->as_u64(), package.size());
  }
  EXPECT_EQ(previous, package.size());

  // The detached installer ran with the passive switch from a private folder.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The installer outlives the client and may still be running after wait_exit, so the marker is
  // polled for up to 10 s.
  while (!std::filesystem::exists(marker()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string recorded = testing_support::read_file(marker());
  const std::size_t newline = recorded.find('\n');
  ASSERT_NE(newline, std::string::npos) << recorded;
  EXPECT_EQ(recorded.substr(0, newline), "/passive");
  // A marker of "/passive", newline, "/x/tmp/d/nortwick-setup.sh" gives the path after the
  // newline. Its parent is the private folder, and the parent of that must be the TMPDIR of the
  // sandbox.
  const std::filesystem::path installer = recorded.substr(newline + 1);
  EXPECT_EQ(installer.filename(), "nortwick-setup.sh");
  EXPECT_EQ(installer.parent_path().parent_path(), temp_dir());
  struct stat info {};
  ASSERT_EQ(::stat(installer.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(installer.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The file that was run holds the offered package byte for byte.
  EXPECT_EQ(testing_support::read_file(installer), package);
}

TEST_F(HeadlessUpdate, APackageWhoseSignatureFailsIsRefusedAndNothingIsLeftToRun) {
  const std::string package = make_package();
  // Signed in the plain form over other bytes; sent without a Content-Length.
  offer(package, sign(package + "tampered", /*legacy=*/true), /*chunked=*/true);
  Harness app(sandbox);
  connect(app);

  // The check succeeds although the signature is wrong: it reads the manifest only, and the
  // signature is tested after the download.
  EXPECT_EQ(value_of(app.call("check_app_update")).find("version")->as_string(), "1.0.14");
  const Value refused = app.call("install_app_update");
  ASSERT_FALSE(refused.find("ok")->as_bool());
  EXPECT_EQ(refused.find("error")->as_string(),
            "下载更新失败: the package signature does not verify: the signature does not match "
            "the package");
  // A refused package also ends the pending state, so a second install does not download again but
  // asks for a new check.
  EXPECT_EQ(app.call("install_app_update").find("error")->as_string(),
            "没有待安装的更新，请先检查更新");

  const std::vector<Value> events = progress_events(app);
  ASSERT_GE(events.size(), 2u);
  // Without a length the total is present and null, not 0 and not left out.
  for (const Value& event : events) EXPECT_TRUE(event.find("total")->is_null());
  // The last count equals the whole package, so the refusal came after a complete download and not
  // from a broken one.
  EXPECT_EQ(events.back().find("downloaded")->as_u64(), package.size());
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_TRUE(std::filesystem::is_empty(temp_dir()));
  // Still connected: the clean-up comes only after a verified download.
  EXPECT_EQ(value_of(app.call("is_vpn_running")), Value(true));
  EXPECT_EQ(value_of(app.call("is_system_proxy_enabled")), Value(true));
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(HeadlessUpdate, AFailedDownloadReportsNoProgressForItsErrorPage) {
  const std::string package = make_package();
  offer(package, sign(package), /*chunked=*/false);
  // Replaces the package at the same path with an error page and status 404, while the manifest
  // still points there. The check therefore still succeeds and only the download fails.
  const Value missing(Object{{"path", Value("/downloads/nortwick-setup.sh")},
                             {"base64", Value(base::base64_encode("<html>not here</html>"))},
                             {"status", Value(404)}});
  service.control("/__stand-in/package", &missing);
  Harness app(sandbox);
  ASSERT_TRUE(app.call("check_app_update").find("ok")->as_bool());

  const std::string error = app.call("install_app_update").find("error")->as_string();
  EXPECT_TRUE(error.starts_with("下载更新失败: Download request failed with status: 404")) << error;
  EXPECT_TRUE(progress_events(app).empty());
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(HeadlessUpdate, AFailedInstallLeavesTheClientOpenDisconnectedAndUsable) {
  const std::string package = make_package();
  offer(package, sign(package), /*chunked=*/false);
  // No folder for temporary files: the installer cannot be written.
  testing_support::write_file(sandbox.root() / "not-a-folder", "");
  // Overrides the folder set by the fixture, before the client starts. Nothing can be created
  // below a plain file, so writing the installer fails for certain.
  sandbox.set_env("TMPDIR", (sandbox.root() / "not-a-folder").string());
  Harness app(sandbox);
  connect(app);
  ASSERT_TRUE(app.call("check_app_update").find("ok")->as_bool());

  const std::string error = app.call("install_app_update").find("error")->as_string();
  // The prefix is the one for a failed install, not for a failed download, so the package had
  // already been fetched and verified.
  EXPECT_TRUE(error.starts_with("安装更新失败: ")) << error;
  // The disconnect comes before the installer is written, so a failure at that point leaves the
  // client running but disconnected.
  EXPECT_EQ(value_of(app.call("is_vpn_running")), Value(false));
  EXPECT_EQ(value_of(app.call("is_system_proxy_enabled")), Value(false));
  // The clean-up before an install does not count as quitting.
  EXPECT_EQ(value_of(app.call("enable_kill_switch",
                              Value(Object{{"proxyPort", Value(10808)},
                                           {"nodeIps", Value(base::json::Array{})}}))),
            Value(nullptr));
  EXPECT_EQ(value_of(app.call("disable_kill_switch")), Value(nullptr));
  // The pending update is used up by a failed install too, so another try needs a new check.
  EXPECT_EQ(app.call("install_app_update").find("error")->as_string(),
            "没有待安装的更新，请先检查更新");
  EXPECT_FALSE(std::filesystem::exists(marker()));
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace

// The check and the download with its signature check, without a core: the part of the update
// that the Windows build shows under wine too (where no core and no installer run).
TEST_F(HeadlessUpdate, TheCheckKeepsTheFoundUpdateAndTheDownloadChecksItsSignature) {
  const std::string package = make_package();
  // Signed without -l and sent with a length, the counterpart to the refusal test above, which
  // uses the legacy form and no length.
  offer(package, sign(package + "tampered"), /*chunked=*/false);
  Harness app(sandbox);

  EXPECT_EQ(base::json::dump(value_of(app.call("check_app_update"))),
            R"({"version":"1.0.14","notes":""})");
  withdraw();
  EXPECT_EQ(value_of(app.call("check_app_update")), Value(nullptr));

  // The service offers nothing any more, yet a download takes place. This shows that the update
  // found first was kept through the empty check.
  const Value refused = app.call("install_app_update");
  ASSERT_FALSE(refused.find("ok")->as_bool());
  EXPECT_EQ(refused.find("error")->as_string(),
            "下载更新失败: the package signature does not verify: the signature does not match "
            "the package");
  // The harness writes an answer at once, while an event from the download's thread goes out
  // through the loop: the last progress event may follow the answer.
  std::vector<Value> events = progress_events(app);
  // The empty list is tested first because back() may not be called on it. The wait is entered
  // only if the last event is still outstanding, since waiting for a line already read could run
  // into the timeout.
  if (events.empty() || events.back().find("downloaded")->as_u64() != package.size()) {
    app.wait_for([&](const Value& line) {
      const Value* payload = line.find("payload");
      return payload && payload->find("downloaded") &&
             payload->find("downloaded")->as_u64() == package.size();
    });
    // The list was a copy of the lines seen so far, so it is built again after the wait.
    events = progress_events(app);
  }
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events.back().find("downloaded")->as_u64(), package.size());
  EXPECT_EQ(events.back().find("total")->as_u64(), package.size());
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
}
