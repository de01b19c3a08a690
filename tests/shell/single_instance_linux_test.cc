// The single-instance channel between two local accounts: only root can run a child as another
// user, so these run as root only.
#include "shell/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "base/sha256.h"

namespace {

using namespace std::chrono_literals;

std::string unique_key() {
  std::random_device random;
  return "test-key-" + std::to_string(random()) + std::to_string(random());
}

// Another local account, for the tests that need one; only root can become it.
constexpr uid_t kOtherUser = 65534;

#define SKIP_UNLESS_ROOT()                                                          \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as uid 65534 " \
                                        "(another local user)"

// Runs `body` in a child process as kOtherUser and answers its exit status; -1 when it did not
// end within `limit`.
int run_as_other_user(const std::function<int()>& body, std::chrono::seconds limit = 10s) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(90);
    ::_exit(body());
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}

TEST(SingleInstance, ARunningInstanceTakesNoArgumentsFromAnotherUser) {
  SKIP_UNLESS_ROOT();
  const std::string key = unique_key();
  auto first = shell::acquire_single_instance(key, {"app"}, "/");
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(first->index(), 0u);
  std::atomic<int> handed{0};
  std::get<0>(*first)->serve([&](std::vector<std::string>, std::string) { ++handed; });

  // The other user speaks the hand-over itself, as any local program can.
  const int answered = run_as_other_user([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "nortwick-instance-" + base::sha256_hex(key).substr(0, 32);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) return 2;
    const std::string quit = R"({"args":["app","--quit"],"cwd":"/"})" "\n";
    // The instance may drop the connection before the message is even sent.
    if (::send(fd, quit.data(), quit.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(quit.size())) {
      return 0;
    }
    char reply[8] = {};
    return ::recv(fd, reply, sizeof reply, 0) > 0 ? 1 : 0;
  });
  EXPECT_EQ(answered, 0) << "1: the instance answered; 2: the name could not be reached";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(handed.load(), 0);

  // Our own user is still served.
  auto second = shell::acquire_single_instance(key, {"app", "--quit"}, "/");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(std::holds_alternative<shell::HandedOver>(*second));
}

TEST(SingleInstance, AStartRunsOnItsOwnWhenAnotherUserHoldsTheKey) {
  SKIP_UNLESS_ROOT();
  const std::string key = unique_key();
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  std::thread other([&] {
    const int status = run_as_other_user([&] {
      auto held = shell::acquire_single_instance(key, {"squatter"}, "/");
      if (!held || held->index() != 0) return 2;
      std::get<0>(*held)->serve([](std::vector<std::string>, std::string) {});
      (void)::write(ready[1], "r", 1);
      char byte = 0;
      (void)::read(done[0], &byte, 1);  // until the test is through
      return 0;
    });
    EXPECT_EQ(status, 0);
  });
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  auto ours = shell::acquire_single_instance(key, {"app"}, "/");
  (void)::write(done[1], "d", 1);
  other.join();
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  ASSERT_TRUE(ours.has_value()) << ours.error();
  EXPECT_EQ(ours->index(), 0u) << "handed over to another user's instance";
}

}  // namespace
