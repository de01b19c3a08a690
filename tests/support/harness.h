#pragma once
// Drives a nortwick-headless process through its JSON-lines protocol.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/process.h"
#include "tests/support/sandbox.h"

namespace testing_support {

using base::json::Value;
using namespace std::chrono_literals;

// Where the build put the programs.
std::filesystem::path headless_program();
// False when NORTWICK_HEADLESS names another build of the harness (the Windows one under wine).
bool drives_linux_program();

class Harness {
 public:
  // Starts nortwick-headless in `sandbox` with `args` and waits until its setup is done.
  // With `own_process_group` it runs in a process group of its own, which a test may kill
  // as a whole.
  explicit Harness(const Sandbox& sandbox, std::vector<std::string> args = {},
                   bool wait_ready = true, bool own_process_group = false);
  ~Harness();

  // Sends a command and waits for its answer line.
  Value call(const std::string& cmd, const Value& args = Value(base::json::Object{}),
             std::chrono::milliseconds timeout = 10s);
  // Sends one raw line.
  void send(const Value& line);
  void send_raw(const std::string& line);
  // Waits for the next protocol line that satisfies `match`; fails the test on time-out.
  Value wait_for(const std::function<bool(const Value&)>& match,
                 std::chrono::milliseconds timeout = 10s);
  // Reads on until a log record satisfies `match` (protocol lines are kept for wait_for);
  // false on time-out.
  bool wait_for_log(const std::function<bool(const std::string&)>& match,
                    std::chrono::milliseconds timeout = 10s);
  // The window and tray model.
  Value state();
  // Closes our end of its input: the harness takes its exit path.
  void close_input();
  // Waits for the process to end and answers its exit status (-1 on time-out).
  int wait_exit(std::chrono::milliseconds timeout = 15s);

  int pid() const { return child_.pid(); }

  // Every line seen so far, protocol and log alike.
  const std::vector<std::string>& lines() const { return lines_; }
  // The log records among them.
  const std::vector<std::string>& log_lines() const;

 private:
  std::optional<Value> next_message(std::chrono::steady_clock::time_point deadline);

  platform::Child child_;
  std::vector<std::string> lines_;
  std::vector<std::string> log_lines_;
  std::vector<Value> pending_;  // protocol lines read but not yet matched
  int next_id_ = 1;
};

}  // namespace testing_support
