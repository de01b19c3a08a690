#pragma once
// Starting other programs: tools that run to completion and are judged by their exit code
// (0 is success), and long-lived children (the core, the guard) that we watch, talk to through
// pipes, and stop.
//
// Every descriptor or handle created here is kept from other children: a child receives only
// its standard input, output and error. Reaping: a Child that is never waited for stays a
// zombie (an exited, unreaped entry) until it is waited for or until we exit; that is the price
// of letting a child outlive its Child object.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

// An operating-system handle in a form that either backend can hold: a file descriptor here,
// a HANDLE on Windows.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

struct Command {
  // A bare name (no path separator) is looked up through PATH; a path is used as it is.
  std::filesystem::path program;
  // The arguments after the program's own name.
  std::vector<std::string> args;
  // run_to_completion() only: kill the child once it runs longer than this.
  std::optional<std::chrono::milliseconds> timeout;
};

struct RunOutput {
  // The exit code; for a child killed by a signal, 128 + the signal number (never 0).
  int exit_code = 0;
  bool signaled = false;
  // Raw bytes; the caller decodes them.
  std::string out;
  std::string err;
};

enum class Stdio { kNull, kInherit, kPipe };

struct SpawnOptions {
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kNull;
  Stdio stderr_mode = Stdio::kNull;
  // A new session (and so a new process group): signals aimed at our process group or our
  // terminal do not reach the child. Takes precedence over new_process_group.
  bool new_session = false;
  bool new_process_group = false;
  // Changes on top of our own environment: a value sets the variable, nothing removes it.
  // PATH lookup of a bare program name uses our PATH, not an override.
  std::map<std::string, std::optional<std::string>> environment;
  // The child's current folder. A relative program path still means relative to ours.
  std::optional<std::filesystem::path> working_dir;
};

class Child;

// What each backend supplies to the parts of this seam that both share (process.cc).
namespace process_backend {
using Clock = std::chrono::steady_clock;
// One read of up to `size` bytes from our end of a pipe, waiting until at least one byte
// arrives; 0 at the end of the stream.
base::Result<std::size_t> read_pipe(NativeHandle pipe, char* into, std::size_t size);
// Waits until the pipe has bytes to read or has reached its end; false once `limit` passed.
base::Result<bool> wait_readable(NativeHandle pipe, std::chrono::milliseconds limit);
// Collects both outputs of a child of run_to_completion() as they come until it has ended,
// then records its exit; false when `deadline` came first.
base::Result<bool> collect_until_exit(Child& child, std::optional<Clock::time_point> deadline,
                                      RunOutput& output);
}  // namespace process_backend

// Our end of one pipe to or from a child. Blocking; one thread at a time per Pipe, though the
// pipes of one Child may be used from threads other than the one that waits for it.
class Pipe {
 public:
  Pipe() = default;
  explicit Pipe(NativeHandle owned) : handle_(owned) {}
  Pipe(Pipe&& other) noexcept;
  Pipe& operator=(Pipe&& other) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();

  bool is_open() const { return handle_ != kNoHandle; }
  NativeHandle native_handle() const { return handle_; }
  // True once the other end has closed and every byte read has been handed out.
  bool at_end() const { return at_eof_ && buffer_.empty(); }

  // Writes every byte, waiting while the pipe is full. A reader that has gone away is an
  // error ("Broken pipe"), never a signal that ends us.
  base::Status write_all(std::string_view bytes);

  // Up to `max_bytes` bytes, waiting until at least one arrives; empty at the end of the stream.
  base::Result<std::string> read_some(std::size_t max_bytes = 64 * 1024);

  // The next line without its "\n" (and without a "\r" before it), waiting at most `timeout`.
  // A last line that lacks "\n" is answered at the end of the stream; after that, the end of
  // the stream and the time-out are both errors.
  base::Result<std::string> read_line(std::chrono::milliseconds timeout);

  void close();

 private:
  // The next whole line in the buffer, looking for its end from `searched` on, which moves past
  // what has been looked at; at the end of the stream the rest, or the error when nothing is
  // left. Nothing while more must be read.
  std::optional<base::Result<std::string>> take_buffered_line(std::size_t& searched);

  NativeHandle handle_ = kNoHandle;
  std::string buffer_;  // bytes read but not yet handed out
  bool at_eof_ = false;
};

// Owner of a started process. Destroying it closes our pipe ends and nothing else: the process
// keeps running (a core or a guard may outlive the object on purpose).
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const;

  // The exit code once the process has ended (128 + signal number for a signal), nothing while
  // it runs. The code is kept, so asking again after the end answers the same.
  base::Result<std::optional<int>> try_wait();
  base::Result<int> wait();

  // Kills the process at once. Success as well when it has already ended.
  base::Status terminate();

  // Pipes that were not asked for are closed Pipes.
  Pipe& stdin_pipe();
  Pipe& stdout_pipe();
  Pipe& stderr_pipe();

 private:
  struct State;
  Child(std::unique_ptr<State> state, Pipe in, Pipe out, Pipe err);

  friend base::Result<Child> spawn(const Command& command, const SpawnOptions& options);
  friend base::Result<bool> process_backend::collect_until_exit(
      Child& child, std::optional<process_backend::Clock::time_point> deadline,
      RunOutput& output);

  std::unique_ptr<State> state_;
  Pipe in_;
  Pipe out_;
  Pipe err_;
};

// Runs `command` with standard input from the null device, collecting standard output and
// error as they come (a child that fills one of them never stalls on the other). Fails when the
// program cannot be started (the operating system's text, e.g. "No such file or directory
// (os error 2)") or when it outlives command.timeout; a non-zero exit is not a failure here.
base::Result<RunOutput> run_to_completion(const Command& command);

// Starts `command` and returns at once. command.timeout does not apply. A program, argument,
// environment entry or working folder with a NUL inside is refused before anything starts.
base::Result<Child> spawn(const Command& command, const SpawnOptions& options);

// Starts `command` so that it can outlive us: in a session of its own and, on Windows, outside
// the job we run in. Where the job does not let a child break away, the start is tried once
// more inside it, in a process group of its own; the error is that of the second try.
base::Result<Child> spawn_detached(const Command& command, SpawnOptions options);

// Starts a downloaded installer with `args`, detached from us, and returns once it runs. On
// Windows an installer that needs administrator rights goes through the shell, which asks the
// user, and so does a package that is no program (an .msi goes to the system's installer).
base::Status start_installer(const std::filesystem::path& installer,
                             const std::vector<std::string>& args);

// The refusal of spawn() for a NUL inside the command's texts, which the system would read as
// their end; nothing when there is none. Both backends check it first.
std::optional<std::string> nul_inside(const Command& command, const SpawnOptions& options);

}  // namespace platform
