/*
 * Starts the program with piped input and output and turns its output lines into parsed values.
 * Reading goes through next_message(), which records each line, files log records apart and
 * returns the rest. The two waiting methods keep messages they pass over in pending_, and
 * wait_for() searches there before reading on, so a test may wait for things in another order than
 * they were printed. Nothing reads in the background: lines() and log_lines() grow only while a
 * waiting call runs.
 */
#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "tests/support/answers.h"

namespace testing_support {

// NORTWICK_HEADLESS names another build of the program to drive, e.g. the Windows one under
// wine through its runner.
std::filesystem::path headless_program() {
  // An empty variable counts as unset.
  if (const char* other = std::getenv("NORTWICK_HEADLESS"); other != nullptr && *other != 0) {
    return other;
  }
  return NORTWICK_HEADLESS_PATH;
}

bool drives_linux_program() {
  return headless_program() == std::filesystem::path(NORTWICK_HEADLESS_PATH);
}

namespace {

platform::Child start(const Sandbox& sandbox, std::vector<std::string> args,
                      bool own_process_group) {
  platform::SpawnOptions options;
  options.new_process_group = own_process_group;
  options.stdin_mode = platform::Stdio::kPipe;
  options.stdout_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kInherit;
  options.environment = sandbox.environment();
  auto child = platform::spawn({.program = headless_program(), .args = std::move(args)}, options);
  if (!child) {
    ADD_FAILURE() << "cannot start " << headless_program() << ": " << child.error();
    // There is no child to build a Harness around, so the whole test program ends here, not just
    // this test.
    std::abort();
  }
  return std::move(*child);
}

}  // namespace

Harness::Harness(const Sandbox& sandbox, std::vector<std::string> args, bool wait_ready,
                 bool own_process_group)
    : child_(start(sandbox, std::move(args), own_process_group)) {
  if (wait_ready) {
    wait_for([](const Value& m) { return is_harness(m, "ready"); });
  }
}

Harness::~Harness() {
  // The outer result tells whether the query worked, the inner one whether an exit status exists.
  // Only a child known to be still running is terminated, then waited for so that it does not stay
  // behind as a zombie.
  if (auto running = child_.try_wait(); running && !running->has_value()) {
    (void)child_.terminate();
    (void)child_.wait();
  }
}

void Harness::send_raw(const std::string& line) {
  auto sent = child_.stdin_pipe().write_all(line + "\n");
  EXPECT_TRUE(sent.has_value()) << (sent ? "" : sent.error());
}

void Harness::send(const Value& line) {
  send_raw(base::json::dump(line));
}

Value Harness::call(const std::string& cmd, const Value& args, std::chrono::milliseconds timeout) {
  // A fresh id for each call ties the answer to its command, even when notices or other answers
  // arrive in between.
  const int id = next_id_++;
  send(Value(base::json::Object{{"id", Value(id)}, {"cmd", Value(cmd)}, {"args", args}}));
  return wait_for(
      [id](const Value& m) {
        const Value* got = m.find("id");
        return got && got->as_i64() == id;
      },
      timeout);
}

// Returns nothing both when the deadline passes and when a read fails. The deadline is a fixed
// point in time, so a stream of log records cannot extend the wait.
std::optional<Value> Harness::next_message(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    auto line = child_.stdout_pipe().read_line(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (!line) return std::nullopt;
    // Kept before parsing, so lines() also shows a line that turns out not to be JSON.
    lines_.push_back(*line);
    auto parsed = base::json::parse(*line);
    if (!parsed) {
      ADD_FAILURE() << "nortwick-headless printed a line that is not JSON: " << *line;
      continue;
    }
    if (const Value* record = parsed->find("log"); record && record->is_string()) {
      log_lines_.push_back(record->as_string());
      continue;
    }
    return *parsed;
  }
}

Value Harness::wait_for(const std::function<bool(const Value&)>& match,
                        std::chrono::milliseconds timeout) {
  // Earlier messages come first, in order of arrival, and a match is removed so that it is handed
  // out once.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (match(*it)) {
      Value found = *it;
      pending_.erase(it);
      return found;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto message = next_message(deadline)) {
    if (match(*message)) return *message;
    pending_.push_back(*message);
  }
  ADD_FAILURE() << "no matching line within " << timeout.count() << " ms";
  return Value(nullptr);
}

bool Harness::wait_for_log(const std::function<bool(const std::string&)>& match,
                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Starting at zero makes records filed before this call count too; within the call each record
  // is tested once.
  std::size_t seen = 0;
  while (true) {
    for (; seen < log_lines_.size(); ++seen) {
      if (match(log_lines_[seen])) return true;
    }
    const auto now = std::chrono::steady_clock::now();
    // Checked after the scan, so records already filed are examined even with a zero timeout.
    if (now >= deadline) return false;
    // Log records arrive between protocol lines: look at them at least every 50 ms.
    if (auto message = next_message(std::min(deadline, now + 50ms))) pending_.push_back(*message);
  }
}

Value Harness::state() {
  send(Value(base::json::Object{{"control", Value("state")}}));
  // The request carries no id, so its answer is recognised by the kind of notice.
  return wait_for([](const Value& m) { return is_harness(m, "state"); });
}

void Harness::close_input() {
  child_.stdin_pipe().close();
}

// Protocol lines read here are not put in pending_, so a later wait_for() cannot find them;
// lines() still has them. Wait for expected messages before calling this.
int Harness::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Keep reading so that the child never blocks on a full output pipe.
    while (next_message(std::chrono::steady_clock::now() + 20ms)) {
    }
    auto status = child_.try_wait();
    if (!status || !status->has_value()) std::this_thread::sleep_for(10ms);
    if (status && status->has_value()) {
      // Output written just before the exit may still sit in the pipe, so it is drained before the
      // status is returned.
      while (next_message(std::chrono::steady_clock::now() + 50ms)) {
      }
      return **status;
    }
  }
  return -1;
}

const std::vector<std::string>& Harness::log_lines() const {
  return log_lines_;
}

}  // namespace testing_support
