/*
 * Runs real child programs and checks what their parent sees. The first group of tests hands a
 * Command to run_to_completion and gets the exit code and both outputs, or an error text, in one
 * answer. The second uses spawn, whose Child is then driven step by step through its pipes,
 * try_wait, terminate and wait; a pipe is there when the options ask for it. wait_bounded and
 * read_to_end put time limits on that, so a hang becomes a failed test. What Child does not tell,
 * such as sessions and zombies, is read from /proc.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/os_error.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The script is one argument of -c, so the shell reads its quotes and redirections, and $$ in it
// is the pid of the direct child.
Command shell(std::string script) {
  return Command{"/bin/sh", {"-c", std::move(script)}};
}

// A fresh folder per test, removed at the end: tests run in parallel.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("process_test-" + std::to_string(random()) + std::to_string(random()));
    // create_directories accepts a folder that already exists, so it is the random numbers in the
    // name that keep tests apart.
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Waits at most `limit` for the child; a child still running then is killed and the test fails.
int wait_bounded(Child& child, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // There are two layers here: the outer one is empty when the check itself failed, the inner
    // one while the child still runs.
    auto exited = child.try_wait();
    if (!exited) {
      ADD_FAILURE() << exited.error();
      return -1;
    }
    if (exited->has_value()) return **exited;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "child " << child.pid() << " still running";
  (void)child.terminate();
  // The wait after the kill reaps the child. The caller then gets the code of a killed child, 128
  // + 9 = 137, or -1 if waiting fails.
  return child.wait().value_or(-1);
}

// Everything left on `pipe`, within a bounded time.
std::string read_to_end(Pipe& pipe) {
  const auto deadline = Clock::now() + 10s;
  std::string text;
  while (!pipe.at_end() && Clock::now() < deadline) {
    // The clock may pass the deadline between the loop's check and this subtraction; the maximum
    // with zero keeps the limit from being negative.
    auto line = pipe.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - Clock::now(), Clock::duration::zero())));
    // A read fails at the end of the output and also when time runs out; the check of at_end after
    // the loop tells which it was.
    if (!line) break;
    // Newlines go between lines only, so "0\n1\n2\n" comes back as "0\n1\n2". Empty lines at the
    // start leave no trace.
    if (!text.empty()) text += '\n';
    text += *line;
  }
  EXPECT_TRUE(pipe.at_end()) << "output did not end";
  return text;
}

// The set makes comparisons independent of the order of the entries.
std::set<std::string> split_on_nul(const std::string& text) {
  std::set<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, '\0');) {
    if (!part.empty()) parts.insert(part);
  }
  return parts;
}

struct ProcessIds {
  long group = 0;
  long session = 0;
};

// Process group and session from /proc/<pid>/stat; the fields after the command name, which
// is in parentheses and may hold spaces, are: state ppid pgrp session.
ProcessIds ids_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The search is for the last parenthesis because the command name may hold one too. If the file
  // could not be read, npos + 1 wraps to 0, the text is empty and both ids stay 0.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string state;
  long parent = 0;
  ProcessIds ids;
  fields >> state >> parent >> ids.group >> ids.session;
  return ids;
}

// ---- run_to_completion ----

TEST(RunToCompletion, ReportsExitCodeAndBothOutputs) {
  struct Case {
    std::string script;
    int exit_code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"printf 'out\\n'; printf 'err' >&2", 0, "out\n", "err"},
      {"printf o; printf e >&2; exit 3", 3, "o", "e"},
      {"exit 255", 255, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto run = run_to_completion(shell(c.script));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, c.exit_code);
    EXPECT_FALSE(run->signaled);
    EXPECT_EQ(run->out, c.out);
    EXPECT_EQ(run->err, c.err);
  }
}

TEST(RunToCompletion, ReadsLargeStderrAndStdoutTogether) {
  // The child fills standard error before writing anything to standard output: a reader that
  // waited on standard output first would stall with it.
  auto command = shell("head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero");
  // One MiB is far more than the 64 KiB a Linux pipe holds by default, so the child blocks in the
  // middle of a write unless both pipes are drained together. The limit turns such a stall into an
  // error.
  command.timeout = 20s;
  auto run = run_to_completion(command);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->err.size(), 1048576u);
  EXPECT_EQ(run->out.size(), 1048576u);
}

TEST(RunToCompletion, StandardInputIsEmptyAndBareNamesUsePath) {
  // cat without arguments copies its input until that ends, so code 0 with no output means the
  // input ended at once. An input left open would run into the limit instead.
  Command command{"cat", {}};
  command.timeout = 10s;
  auto run = run_to_completion(command);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out, "");
}

TEST(RunToCompletion, ChildKilledBySignalIsNeverSuccess) {
  auto run = run_to_completion(shell("kill -9 $$"));
  ASSERT_TRUE(run) << run.error();
  // The flag tells a killed child from one that itself exits with 137.
  EXPECT_TRUE(run->signaled);
  EXPECT_EQ(run->exit_code, 128 + 9);
}

TEST(RunToCompletion, SignalsWeIgnoreAreDefaultInTheChild) {
  // An ignored signal stays ignored across exec, so if our setting reached the child, its kill
  // would have no effect. The setting holds for this whole process, which is why the old one is
  // put back right after the run.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  auto run = run_to_completion(shell("kill -PIPE $$"));
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->signaled);
  EXPECT_EQ(run->exit_code, 128 + SIGPIPE);
}

TEST(RunToCompletion, MissingProgramAnswersTheOsError) {
  // The first name has no slash and is looked up in PATH, the second is a path. Both must come
  // back as an error, not as a finished run with a shell's code 127.
  for (const char* program : {"nortwick-no-such-program", "/nonexistent/nortwick-program"}) {
    SCOPED_TRACE(program);
    auto run = run_to_completion(Command{program, {}});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), os_error_text(ENOENT));
    EXPECT_TRUE(run.error().ends_with(" (os error 2)")) << run.error();
  }
}

TEST(RunToCompletion, TimeOutKillsTheChild) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  // exec puts sleep in the shell's place under the same pid, so the file names the very process
  // that must be killed.
  auto command = shell("echo $$ > '" + pid_file.string() + "'; exec sleep 30");
  command.timeout = 300ms;
  const auto start = Clock::now();
  auto run = run_to_completion(command);
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().find("did not finish within 300 ms"), std::string::npos) << run.error();
  EXPECT_LT(Clock::now() - start, 10s);
  std::string pid;
  std::ifstream(pid_file) >> pid;
  ASSERT_FALSE(pid.empty());
  // A zombie keeps its /proc entry, so this also shows that the child was reaped.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << "child " << pid << " still exists";
}

TEST(RunToCompletion, GrandchildHoldingThePipesDoesNotDelayTheResult) {
  // The background sleep inherits the output pipes and holds them open for 3 s after the shell has
  // exited. A reader that waited for the pipes to end would miss the 2 s bound below.
  auto command = shell("sleep 3 & echo done");
  command.timeout = 10s;
  const auto start = Clock::now();
  auto run = run_to_completion(command);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out, "done\n");
  EXPECT_LT(Clock::now() - start, 2s);
}

// ---- spawn ----

TEST(Spawn, ReadLineSplitsLinesAndTimesOut) {
  SpawnOptions options;
  options.stdin_mode = Stdio::kPipe;
  options.stdout_mode = Stdio::kPipe;
  // CR LF and LF both end a line and neither is part of it. `read x` keeps the child silent until
  // it gets input, which makes room for the time-out check; "tail" has no newline and is still
  // delivered as a line.
  auto child = spawn(shell("printf 'one\\r\\ntwo\\n'; read x; printf tail"), options);
  ASSERT_TRUE(child) << child.error();
  Pipe& out = child->stdout_pipe();
  EXPECT_EQ(out.read_line(5s).value_or("?"), "one");
  EXPECT_EQ(out.read_line(5s).value_or("?"), "two");

  // The child now waits for its input.
  const auto start = Clock::now();
  auto nothing = out.read_line(100ms);
  ASSERT_FALSE(nothing);
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_LT(Clock::now() - start, 5s);

  ASSERT_TRUE(child->stdin_pipe().write_all("go\n"));
  EXPECT_EQ(out.read_line(5s).value_or("?"), "tail");
  // The end of the output is a failed read, just as the time-out was; at_end marks it as the end.
  auto end = out.read_line(5s);
  ASSERT_FALSE(end);
  EXPECT_TRUE(out.at_end());
  EXPECT_EQ(wait_bounded(*child), 0);
}

TEST(Spawn, StdinPipeRoundTrip) {
  SpawnOptions options;
  options.stdin_mode = Stdio::kPipe;
  options.stdout_mode = Stdio::kPipe;
  auto child = spawn(Command{"cat", {}}, options);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->stdin_pipe().write_all("hello\nworld\n"));
  EXPECT_EQ(child->stdout_pipe().read_line(5s).value_or("?"), "hello");
  EXPECT_EQ(child->stdout_pipe().read_line(5s).value_or("?"), "world");
  // cat runs until its input ends. Without this close, the two calls below would both run into
  // their time limits.
  child->stdin_pipe().close();
  EXPECT_EQ(read_to_end(child->stdout_pipe()), "");
  EXPECT_EQ(wait_bounded(*child), 0);
}

TEST(Spawn, WritingToAGoneReaderIsAnError) {
  SpawnOptions options;
  options.stdin_mode = Stdio::kPipe;
  auto child = spawn(shell("exit 0"), options);
  ASSERT_TRUE(child) << child.error();
  // Waiting first makes sure that the reader is gone; while it lived, the short text could fit in
  // the pipe's buffer and the write would succeed.
  EXPECT_EQ(wait_bounded(*child), 0);
  auto written = child->stdin_pipe().write_all("anyone there?\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), os_error_text(EPIPE));
}

TEST(Spawn, TryWaitTerminateAndWait) {
  auto child = spawn(Command{"sleep", {"30"}}, SpawnOptions{});
  ASSERT_TRUE(child) << child.error();
  auto running = child->try_wait();
  ASSERT_TRUE(running) << running.error();
  EXPECT_FALSE(running->has_value());

  ASSERT_TRUE(child->terminate());
  EXPECT_EQ(child->wait().value_or(-1), 128 + 9);
  // The system hands out an exit status once, and the wait above took it, so this answer has to be
  // remembered by the Child.
  EXPECT_EQ(child->try_wait().value_or(std::nullopt), std::optional<int>(128 + 9));
  EXPECT_TRUE(child->terminate()) << "terminating a reaped child";
}

TEST(Spawn, TerminateAfterExitIsSuccessAndKeepsTheExitCode) {
  auto child = spawn(shell("exit 5"), SpawnOptions{});
  ASSERT_TRUE(child) << child.error();
  // Wait, without reaping, until the child is a zombie.
  const std::string stat_file = "/proc/" + std::to_string(child->pid()) + "/stat";
  const auto deadline = Clock::now() + 10s;
  // The state is the first field after the name's closing parenthesis, and Z there means exited
  // but not yet waited for.
  auto is_zombie = [&] {
    std::ifstream in(stat_file);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return stat.find(") Z ") != std::string::npos;
  };
  while (!is_zombie() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(is_zombie());

  EXPECT_TRUE(child->terminate());
  // Killing a zombie changes nothing, so the code is still 5 and not 137.
  EXPECT_EQ(child->wait().value_or(-1), 5);
}

TEST(Spawn, SessionAndProcessGroupOptions) {
  const ProcessIds ours = ids_of("self");
  struct Case {
    const char* name;
    bool new_session;
    bool new_process_group;
  };
  for (const Case c : {Case{"default", false, false}, Case{"new session", true, false},
                       Case{"new group", false, true}, Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.new_session = c.new_session;
    options.new_process_group = c.new_process_group;
    auto child = spawn(Command{"sleep", {"30"}}, options);
    ASSERT_TRUE(child) << child.error();
    // This is read as soon as spawn returns, so the session and group must be in place by then.
    const ProcessIds theirs = ids_of(std::to_string(child->pid()));
    // A new session always starts with a new process group, so either option makes the child a
    // group leader, whose pid is the group's id. A new group alone leaves the child in our
    // session.
    const bool own_group = c.new_session || c.new_process_group;
    EXPECT_EQ(theirs.session == child->pid(), c.new_session);
    EXPECT_EQ(theirs.session != ours.session, c.new_session);
    EXPECT_EQ(theirs.group == child->pid(), own_group);
    EXPECT_EQ(theirs.group != ours.group, own_group);
    ASSERT_TRUE(child->terminate());
    (void)child->wait();
  }
}

TEST(Spawn, EnvironmentOverridesApplyOnTopOfOurs) {
  // This file shows the environment this process was started with; a variable set later in the
  // program would be missing from `expected`.
  std::ifstream in("/proc/self/environ", std::ios::binary);
  std::set<std::string> expected = split_on_nul(
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  // PATH is replaced and HOME is removed in the child, so our own entries for both must go from
  // the expected set.
  std::erase_if(expected, [](const std::string& entry) {
    return entry.starts_with("PATH=") || entry.starts_with("HOME=");
  });
  expected.insert("PATH=/replaced");
  expected.insert("NORTWICK_ADDED=a=b");

  SpawnOptions options;
  options.stdout_mode = Stdio::kPipe;
  // A text sets a variable and std::nullopt removes it. The value a=b shows that a value may
  // itself hold an equals sign.
  options.environment = {{"PATH", "/replaced"}, {"HOME", std::nullopt}, {"NORTWICK_ADDED", "a=b"}};
  // The full path keeps finding env apart from the replaced PATH. With -0 the entries end in NUL,
  // so a newline inside a value does not split it.
  auto child = spawn(Command{"/usr/bin/env", {"-0"}}, options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(split_on_nul(read_to_end(child->stdout_pipe())), expected);
  EXPECT_EQ(wait_bounded(*child), 0);
}

TEST(Spawn, ChildGetsOnlyTheStandardDescriptors) {
  // Our end of another child's pipe, and a file opened without close-on-exec.
  SpawnOptions holder_options;
  holder_options.stdin_mode = Stdio::kPipe;
  auto holder = spawn(Command{"cat", {}}, holder_options);
  ASSERT_TRUE(holder) << holder.error();
  std::ifstream open_file("/proc/self/stat");
  ASSERT_TRUE(open_file.is_open());

  SpawnOptions options;
  options.stdout_mode = Stdio::kPipe;
  // $$ is the direct child's pid, so these are the descriptors it was given; a leaked one would
  // add a number to the list.
  auto child = spawn(shell("ls /proc/$$/fd"), options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_to_end(child->stdout_pipe()), "0\n1\n2");
  EXPECT_EQ(wait_bounded(*child), 0);

  holder->stdin_pipe().close();
  EXPECT_EQ(wait_bounded(*holder), 0);
}

TEST(Spawn, WorkingDirectory) {
  TempDir dir;
  SpawnOptions options;
  options.stdout_mode = Stdio::kPipe;
  options.working_dir = dir.path();
  auto child = spawn(shell("pwd -P"), options);
  ASSERT_TRUE(child) << child.error();
  // pwd -P prints the path with links resolved, so the expected path is resolved as well, in case
  // the temporary folder is reached through a link.
  EXPECT_EQ(read_to_end(child->stdout_pipe()), std::filesystem::canonical(dir.path()).string());
  EXPECT_EQ(wait_bounded(*child), 0);
}

TEST(Spawn, ATextWithANulInsideIsRefusedBeforeAnythingRuns) {
  using namespace std::string_literals;
  TempDir dir;
  const auto marker = dir.path() / "ran";
  // Each would run "touch marker" with the text cut at its NUL.
  struct Case {
    Command command;
    SpawnOptions options;
    std::string error;
  };
  // The s suffix keeps what follows the NUL; a string made from a plain literal would end before
  // it, and the case would hold no NUL at all.
  Case cases[] = {
      {Command{"touch\0x"s, {marker.string()}}, {}, "the program's path holds a NUL character"},
      {Command{"touch", {marker.string() + "\0x"s}}, {}, "an argument holds a NUL character"},
      {Command{"touch", {marker.string()}}, {}, "an environment variable holds a NUL character"},
      {Command{"touch", {marker.string()}}, {}, "the working folder's path holds a NUL character"},
  };
  cases[2].options.environment["X"] = "a\0b"s;
  cases[3].options.working_dir = dir.path().string() + "\0x"s;
  for (const auto& c : cases) {
    auto child = spawn(c.command, c.options);
    ASSERT_FALSE(child) << c.error;
    EXPECT_EQ(child.error(), c.error);
  }
  auto run = run_to_completion(Command{"touch", {marker.string() + "\0x"s}});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "an argument holds a NUL character");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Spawn, ChildOutlivesItsOwner) {
  // Only the pid leaves the block below, at whose end the Child is destroyed while sleep is still
  // running.
  int pid = -1;
  {
    auto child = spawn(Command{"sleep", {"30"}}, SpawnOptions{});
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
  }
  const std::string proc = "/proc/" + std::to_string(pid) + "/stat";
  std::ifstream in(proc);
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A child that was killed and reaped would have no stat file, so the text would be empty; one
  // killed but not reaped would show the state Z.
  EXPECT_FALSE(stat.empty());
  EXPECT_EQ(stat.find(") Z "), std::string::npos) << "child was stopped with its owner";
  // Clean up through a second run, since the Child is gone.
  auto killed = run_to_completion(shell("kill -9 " + std::to_string(pid)));
  ASSERT_TRUE(killed) << killed.error();
}

}  // namespace
}  // namespace platform
