// The single-instance pipe belongs to one session: the same user's instance in another session
// (signed in twice) is never handed a start of this one. Wine has one session, so the test
// holds the other session's pipe itself.
#include <windows.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "shell/single_instance.h"
#include "shell/windows/instance_pipe.h"

namespace {

std::string unique_key() {
  std::random_device random;
  return "session-test-" + std::to_string(random()) + std::to_string(random());
}

TEST(SingleInstanceSession, AnInstanceOfAnotherSessionIsNotHandedTheStart) {
  const std::string key = unique_key();
  auto sid = shell::current_user_sid_text();
  auto session = shell::current_session_id();
  ASSERT_TRUE(sid && session);

  // The same user's running instance in the next session, ready for a client.
  const std::wstring other = shell::instance_pipe_name(*session + 1, *sid, key);
  HANDLE held = CreateNamedPipeW(other.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
                                 4096, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  auto first = shell::acquire_single_instance(key, {"app", "--quit"}, "C:\\");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->index(), 0u) << "this session's start went to another session's instance";
  CloseHandle(held);

  // This session's instance is at this session's name, and a second start here reaches it.
  EXPECT_TRUE(WaitNamedPipeW(shell::instance_pipe_name(*session, *sid, key).c_str(), 5000));
}

}  // namespace
