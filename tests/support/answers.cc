/*
 * Takes answer lines apart so that a missing or mistyped member gives false or a readable text.
 * The other helpers deal with the test machine: the kernel picks ports, a polling loop waits for
 * conditions, and /proc shows which processes run a program. Killing by program relies on that
 * same scan.
 */
#include "tests/support/answers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace testing_support {

Value args(base::json::Object members) {
  return Value(std::move(members));
}

bool is_harness(const Value& message, std::string_view kind) {
  const Value* notice = message.find("harness");
  return notice && notice->is_string() && notice->as_string() == kind;
}

bool ok(const Value& answer) {
  const Value* flag = answer.find("ok");
  return flag && flag->is_bool() && flag->as_bool();
}

Value value_of(const Value& answer) {
  // EXPECT lets the function still return a value, so the test fails here but runs on.
  EXPECT_TRUE(ok(answer)) << base::json::dump(answer);
  const Value* value = answer.find("value");
  return value ? *value : Value("<no value>");
}

std::string error_of(const Value& answer) {
  const Value* error = answer.find("error");
  return error && error->is_string() ? error->as_string()
                                     : "(no error: " + base::json::dump(answer) + ")";
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which asks the kernel for an unused one; getsockname() reads back its
  // choice.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look counts a condition that came true during the final sleep, and asks at least once
  // when the limit is zero.
  return condition();
}

std::vector<int> processes_of(const std::filesystem::path& exe) {
  std::vector<int> pids;
  // The exe links in /proc hold resolved paths, so symbolic links in `exe` must be resolved before
  // comparing.
  const auto wanted = std::filesystem::weakly_canonical(exe);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end during the scan or deny access to its link; it is then skipped instead of
    // throwing.
    std::error_code error;
    const auto program = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && program == wanted) pids.push_back(std::stoi(name));
  }
  return pids;
}

void kill_processes_of(const std::filesystem::path& exe) {
  for (int pid : processes_of(exe)) ::kill(pid, SIGKILL);
}

}  // namespace testing_support
