/*
 * Runs a Python SOCKS5 server as a child process, takes its port from the JSON object on its first
 * output line and ends it in the destructor. ADD_FAILURE reports a failed start because ASSERT
 * macros cannot be used in a constructor.
 */
#include "tests/support/socks5_forwarder.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace testing_support {

Socks5Forwarder::Socks5Forwarder() {
  platform::SpawnOptions options;
  options.stdin_mode = platform::Stdio::kPipe;
  options.stdout_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kInherit;
  auto child =
      platform::spawn({.program = NORTWICK_PYTHON, .args = {NORTWICK_SOCKS5_FORWARDER}}, options);
  if (!child) {
    ADD_FAILURE() << "cannot start the SOCKS5 forwarder: " << child.error();
    return;
  }
  // Stored before the wait, so the destructor still ends the process when a check below returns
  // early.
  child_.emplace(std::move(*child));
  auto line = child_->stdout_pipe().read_line(std::chrono::seconds(20));
  if (!line) {
    ADD_FAILURE() << "the SOCKS5 forwarder did not start: " << line.error();
    return;
  }
  auto first = base::json::parse(*line);
  if (!first || !first->find("port")) {
    ADD_FAILURE() << "unexpected first line of the SOCKS5 forwarder: " << *line;
    return;
  }
  port_ = static_cast<std::uint16_t>(first->find("port")->as_u64().value_or(0));
}

Socks5Forwarder::~Socks5Forwarder() {
  if (child_) {
    (void)child_->terminate();
    (void)child_->wait();
  }
}

}  // namespace testing_support
