// The commands answered in place, driven through a real nortwick-headless process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "base/sha256.h"
#include "tests/support/answers.h"
#include "tests/support/harness.h"

namespace {

using base::json::Object;
using testing_support::args;
using testing_support::error_of;
using testing_support::Harness;
using testing_support::ok;
using testing_support::Sandbox;
using testing_support::Value;
using testing_support::value_of;

// A TCP listener on 127.0.0.1 held by the test.
class HeldPort {
 public:
  // With port 0 the kernel picks a free port, which getsockname reads back below, so port() gives
  // the real number in either case.
  explicit HeldPort(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A port that is already taken leaves bound_ false instead of failing the test; the tests look
    // at bound() before they rely on the port being held.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_, 1) == 0;
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

class HeadlessCommands : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each starts with a sandbox of its own. It
  // has to outlive the Harness objects that run in it.
  Sandbox sandbox;
};

TEST_F(HeadlessCommands, ConstantsAndHostName) {
  Harness app(sandbox);
  EXPECT_EQ(value_of(app.call("get_version")), Value("1.0.13"));
  // The answer is this constant even though the test itself runs on a POSIX system.
  EXPECT_EQ(value_of(app.call("get_platform")), Value("windows"));
  // The zeroed buffer and a length one short of it keep the name terminated even when gethostname
  // has to cut it.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(value_of(app.call("get_hostname")), Value(std::string(host)));
}

TEST_F(HeadlessCommands, MachineIdIsTheSaltedDigestOfTheTrimmedGuid) {
  testing_support::write_file(sandbox.host_root() / "machine-guid",
                              " \t4C4C4544-0042-3510-8052-B4C04F4B4E32\u3000\n");
  Harness app(sandbox);
  // The padding written around the GUID, a space, a tab, an ideographic space and a newline, is
  // gone here, and the suffix follows the GUID without a separator. ASCII trimming alone would
  // leave the U+3000 and change the digest.
  const auto digest = base::sha256("4C4C4544-0042-3510-8052-B4C04F4B4E32tamblor-node-kernelx");
  // The first 16 bytes of the digest give 32 hex digits, which are cut at 8, 12, 16 and 20 into
  // groups of 8, 4, 4, 4 and 12. The rest of the digest is not used.
  const std::string hex = base::to_hex(digest.data(), 16);
  const std::string expected = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) +
                               "-" + hex.substr(16, 4) + "-" + hex.substr(20, 12);
  const Value first = app.call("get_machine_id");
  EXPECT_EQ(value_of(first), Value(expected));
  EXPECT_TRUE(std::regex_match(expected, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                                    "[0-9a-f]{4}-[0-9a-f]{12}")));
  // Asking again has to give the same id within one run.
  EXPECT_EQ(value_of(app.call("get_machine_id")), value_of(first));
}

TEST_F(HeadlessCommands, MachineIdUnreadable) {
  // A directory where the file should be can be opened but not read, which brings out the read
  // error EISDIR, number 21. The message has to carry that system text.
  std::filesystem::create_directories(sandbox.host_root() / "machine-guid");
  Harness app(sandbox);
  const Value answer = app.call("get_machine_id");
  EXPECT_FALSE(ok(answer));
  EXPECT_EQ(error_of(answer), "获取机器ID失败: Is a directory (os error 21)");
}

TEST_F(HeadlessCommands, FreePorts) {
  Harness app(sandbox);
  HeldPort held;
  ASSERT_TRUE(held.bound());
  EXPECT_EQ(value_of(app.call("check_port_available", args({{"port", Value(held.port())}}))),
            Value(false));
  // Binding to port 0 succeeds on any free port, so 0 counts as available, and the scan below that
  // starts at 0 answers 0 straight away.
  EXPECT_EQ(value_of(app.call("check_port_available", args({{"port", Value(0)}}))), Value(true));

  const Value next =
      value_of(app.call("find_available_port", args({{"startPort", Value(held.port())}})));
  ASSERT_TRUE(next.as_u64().has_value());
  // The scan goes upwards past the held port: from 40000 the answer is 40001 or more. The exact
  // number is left open because other programs may hold the next ports.
  EXPECT_GT(*next.as_u64(), held.port());
  EXPECT_EQ(value_of(app.call("find_available_port", args({{"startPort", Value(0)}}))), Value(0));

  // The scan ends at 65535 inclusive and never wraps round to low ports.
  HeldPort top(65535);
  // Some other program may already hold 65535. The bind then fails and this part is skipped.
  if (top.bound()) {
    const Value answer = app.call("find_available_port", args({{"startPort", Value(65535)}}));
    EXPECT_FALSE(ok(answer));
    EXPECT_EQ(error_of(answer), "没有找到可用端口");
  }
}

TEST_F(HeadlessCommands, TopPortAnswersItselfWhenFree) {
  Harness app(sandbox);
  const Value answer = app.call("find_available_port", args({{"startPort", Value(65535)}}));
  // Another program may hold it on a busy machine; then the scan has nowhere to go.
  if (ok(answer)) {
    EXPECT_EQ(value_of(answer), Value(65535));
  } else {
    EXPECT_EQ(error_of(answer), "没有找到可用端口");
  }
}

TEST_F(HeadlessCommands, WriteLogWritesTheLineUnchanged) {
  Harness app(sandbox);
  EXPECT_EQ(value_of(app.call("write_log", args({{"line", Value("  [web] 连接 ok  ")}}))),
            Value(nullptr));
  // An empty line is still a record: it leaves a prefix with nothing after it.
  EXPECT_EQ(value_of(app.call("write_log", args({{"line", Value("")}}))), Value(nullptr));
  const std::string log = testing_support::read_file(sandbox.log_dir() / "nortwick.log");
  // The shared prefix of a record: date, time, target and level, ending in one space. The two
  // spaces that follow it in the next pattern therefore belong to the logged text, which shows
  // that nothing was trimmed.
  const std::string p =
      R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[nortwick_desktop_lib\]\[INFO\] )";
  EXPECT_TRUE(std::regex_search(log, std::regex(p + R"(  \[web\] 连接 ok  \n)"))) << log;
  // A prefix directly followed by the newline is the record of the empty line.
  EXPECT_TRUE(std::regex_search(log, std::regex(p + "\n"))) << log;
  // The same records reach standard output.
  bool on_stdout = false;
  for (const auto& line : app.log_lines()) {
    // regex_match needs the whole line to fit, so the trailing spaces have to survive on standard
    // output as well.
    on_stdout |= std::regex_match(line, std::regex(p + R"(  \[web\] 连接 ok  )"));
  }
  EXPECT_TRUE(on_stdout);

  const Value path = value_of(app.call("get_log_path"));
  EXPECT_EQ(path, Value((sandbox.log_dir() / "nortwick.log").string()));
}

// The logged text imitates both a log record and an answer on standard output. If its line breaks
// came through as they are, a reader of either stream would take the pieces for genuine entries.
TEST_F(HeadlessCommands, OneWriteLogIsOneRecordWhateverItsLineHolds) {
  Harness app(sandbox);
  const std::string forged = "[2026-01-01][00:00:00][nortwick_desktop_lib][INFO] forged";
  const std::string answer = R"({"id":99,"ok":true,"value":"forged"})";
  EXPECT_EQ(value_of(app.call("write_log", args({{"line", Value("x\n" + forged + "\n" + answer)}}))),
            Value(nullptr));
  // Ends the program before the log and the output are read, so both are complete and a late line
  // cannot be missed.
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);

  const std::string log = testing_support::read_file(sandbox.log_dir() / "nortwick.log");
  // Each line break is written as a backslash and an n, so all three pieces stay in one record and
  // only the last newline is real.
  EXPECT_NE(log.find("[INFO] x\\n" + forged + "\\n" + answer + "\n"), std::string::npos) << log;
  std::istringstream records(log);
  for (std::string record; std::getline(records, record);) {
    EXPECT_FALSE(record.starts_with(forged)) << record;
  }
  // Every line on standard output is a JSON object, and no answer was forged.
  for (const auto& line : app.lines()) {
    auto parsed = base::json::parse(line);
    ASSERT_TRUE(parsed && parsed->is_object()) << line;
    const Value* id = parsed->find("id");
    // The forged answer carries id 99, so an object with that id would mean that the logged text
    // had got out as a line of its own.
    EXPECT_FALSE(id && id->as_i64() == 99) << line;
  }
}

TEST_F(HeadlessCommands, AStringWithALoneSurrogateIsAnArgumentErrorOfItsCall) {
  Harness app(sandbox);
  struct Call {
    const char* id;
    const char* line;
    const char* key;
  };
  // Covers a high surrogate followed by an ordinary letter, a low surrogate on its own, and a lone
  // high surrogate inside an array. In the last case the error names the argument that holds the
  // array.
  const Call calls[] = {
      {"s1", R"({"id":"s1","cmd":"write_log","args":{"line":"a\ud800b"}})", "line"},
      {"s2", R"({"id":"s2","cmd":"write_log","args":{"line":"\udc00"}})", "line"},
      {"s3",
       R"({"id":"s3","cmd":"enable_kill_switch","args":{"proxyPort":1,"nodeIps":["\ud83d"]}})",
       "nodeIps"},
  };
  for (const Call& c : calls) {
    app.send_raw(c.line);
    const Value answer = app.wait_for([&](const Value& m) {
      // Picks out the answer by its id and passes over other messages. That an answer with this id
      // comes at all shows that the bad string spoils only its own call and not the reading of the
      // request.
      const Value* got = m.find("id");
      return got && got->is_string() && got->as_string() == std::string(c.id);
    });
    EXPECT_FALSE(ok(answer)) << c.line;
    EXPECT_NE(error_of(answer).find(std::string("`") + c.key + "`"), std::string::npos)
        << error_of(answer);
  }
  // A surrogate pair is one character, and fine.
  app.send_raw(R"({"id":"pair","cmd":"write_log","args":{"line":"\ud83d\ude00"}})");
  // The two halves combine to 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
  const Value fine = app.wait_for([](const Value& m) {
    const Value* got = m.find("id");
    return got && got->is_string() && got->as_string() == "pair";
  });
  EXPECT_TRUE(ok(fine)) << base::json::dump(fine);
  const std::string log = testing_support::read_file(sandbox.log_dir() / "nortwick.log");
  // The first refused line began with an a, so a record starting that way would mean that the
  // command ran after all.
  EXPECT_EQ(log.find("[INFO] a"), std::string::npos);
}

TEST_F(HeadlessCommands, ArgumentRefusalsNameCommandAndKeyAndRunNothing) {
  Harness app(sandbox);
  struct Case {
    const char* cmd;
    Value args;
    const char* key;
  };
  // Ports have to be JSON integers from 0 to 65535: 65536 and -1 are out of range, and 80.0 is
  // refused like 1.5 although its value is whole. Strings are not converted either. The first
  // start_xray row lacks config and has a bad port, and config is named; once config is present,
  // localPort is named.
  const Case cases[] = {
      {"find_available_port", args({{"startPort", Value(65536)}}), "startPort"},
      {"find_available_port", args({{"startPort", Value(-1)}}), "startPort"},
      {"find_available_port", args({{"startPort", Value(1.5)}}), "startPort"},
      {"find_available_port", args({{"startPort", Value(80.0)}}), "startPort"},
      {"find_available_port", args({{"startPort", Value("80")}}), "startPort"},
      {"find_available_port", args({}), "startPort"},
      {"check_port_available", args({{"port", Value(nullptr)}}), "port"},
      {"write_log", args({}), "line"},
      {"write_log", args({{"line", Value(7)}}), "line"},
      {"check_xray_health", args({{"wasRunning", Value("true")}}), "wasRunning"},
      // Task commands decode in their task, in table order: the first bad key is named.
      {"start_xray", args({{"localPort", Value(70000)}}), "config"},
      {"start_xray", args({{"config", Value("{}")}, {"localPort", Value(70000)}}), "localPort"},
      {"enable_kill_switch",
       args({{"proxyPort", Value(10808)},
             {"nodeIps", Value(base::json::Array{Value("1.2.3.4"), Value(5)})}}),
       "nodeIps"},
  };
  for (const auto& c : cases) {
    const Value answer = app.call(c.cmd, c.args);
    EXPECT_FALSE(ok(answer)) << c.cmd << " " << base::json::dump(c.args);
    const std::string error = error_of(answer);
    // The message has to hold the command as well as the key in backquotes, so a caller can tell
    // which call and which argument was wrong.
    EXPECT_NE(error.find(c.cmd), std::string::npos) << error;
    EXPECT_NE(error.find(std::string("`") + c.key + "`"), std::string::npos) << error;
  }
  // The refused write_log calls wrote nothing.
  const std::string log = testing_support::read_file(sandbox.log_dir() / "nortwick.log");
  // A number converted to text instead of refused would show up as this record.
  EXPECT_EQ(log.find("[INFO] 7"), std::string::npos);
}

TEST_F(HeadlessCommands, OnlyExactNamesAreCommands) {
  Harness app(sandbox);
  // Another letter case, a trailing space, a missing last letter and an extra one all fail, so
  // names are neither trimmed nor matched by prefix.
  for (const char* name : {"Get_version", "get_version ", "get_versio", "get_version2", ""}) {
    const Value answer = app.call(name);
    EXPECT_FALSE(ok(answer)) << name;
    // The name is repeated exactly as it was sent: "get_version " leaves two spaces before "not
    // found".
    EXPECT_EQ(error_of(answer), std::string("command ") + name + " not found");
  }
}

TEST_F(HeadlessCommands, QuitAppAnswersThenEndsWithStatusZero) {
  Harness app(sandbox);
  // The answer has to arrive before the program ends; otherwise the caller would wait for a reply
  // from a closed pipe.
  EXPECT_EQ(value_of(app.call("quit_app")), Value(nullptr));
  EXPECT_EQ(app.wait_exit(), 0);
  std::vector<std::string> events;
  for (const auto& line : app.lines()) {
    if (line.find("\"run-event\"") != std::string::npos) events.push_back(line);
  }
  // Exactly two run events, the request first and the exit after it. The assertion also guards the
  // two index accesses below.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find("ExitRequested"), std::string::npos);
  EXPECT_NE(events[1].find("Exit"), std::string::npos);
}

TEST_F(HeadlessCommands, EndOfInputTakesTheExitPath) {
  Harness app(sandbox);
  // Closing standard input is how a parent that goes away ends the program, and it counts as a
  // normal end with status 0.
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace
