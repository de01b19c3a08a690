#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "platform/linux/scoped_fd.h"
#include "platform/os_error.h"

namespace platform {

struct Child::State {
  pid_t pid = -1;
  std::optional<int> wait_status;  // raw waitpid() status once reaped
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;

// While run_to_completion() sees no output it looks this often whether the child has exited,
// so that a grandchild holding the pipes open cannot keep it waiting.
constexpr std::chrono::milliseconds kExitCheckInterval{100};

int exit_code_of(int wait_status) {
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
}

// Milliseconds left until `deadline`, rounded up so that a wait never ends just short of it.
int millis_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Writing to a pipe whose reader is gone raises SIGPIPE, which would end the whole client.
// Blocking it on this thread turns it into EPIPE; a SIGPIPE that our write left pending is
// taken back before the mask is restored so that it is never delivered later.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_mask_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      const timespec no_wait{};
      while (sigtimedwait(&sigpipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  }

  void note_raised() { raised_ = true; }

 private:
  sigset_t sigpipe_;
  sigset_t previous_mask_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// read() that retries on interruption; 0 at the end of the stream.
base::Result<std::size_t> read_retrying(int fd, char* into, std::size_t size) {
  for (;;) {
    const ssize_t count = ::read(fd, into, size);
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return base::fail(last_os_error_text());
  }
}

// Waits until `fd` is readable (data or end of stream); false on time-out.
base::Result<bool> wait_readable(int fd, int timeout_ms) {
  pollfd entry{.fd = fd, .events = POLLIN};
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const int ready = ::poll(&entry, 1, timeout_ms);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return base::fail(last_os_error_text());
    timeout_ms = millis_until(deadline);
  }
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

base::Status status_of(int rc) {
  if (rc != 0) return base::fail(os_error_text(rc));
  return base::ok();
}

// A pipe end for the child, numbered above 2: a child end that happened to get a standard
// number (ours being closed) could be overwritten by the setup of another stream.
base::Result<ScopedFd> above_standard_numbers(ScopedFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  ScopedFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!moved.valid()) return base::fail(last_os_error_text());
  return moved;
}

// Arranges child descriptor `target` according to `mode`. For a pipe, answers our end; the
// child's end stays in `child_ends` until the child has been started.
base::Result<Pipe> plan_stream(int target, Stdio mode, FileActions& actions,
                               std::vector<ScopedFd>& child_ends) {
  const bool is_input = target == STDIN_FILENO;
  if (mode == Stdio::kInherit) return Pipe();
  if (mode == Stdio::kNull) {
    const int flags = is_input ? O_RDONLY : O_WRONLY;
    if (auto done = status_of(
            posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", flags, 0));
        !done) {
      return base::fail(done.error());
    }
    return Pipe();
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return base::fail(last_os_error_text());
  ScopedFd read_end(ends[0]);
  ScopedFd write_end(ends[1]);
  auto child_end = above_standard_numbers(is_input ? std::move(read_end) : std::move(write_end));
  if (!child_end) return base::fail(child_end.error());
  if (auto done =
          status_of(posix_spawn_file_actions_adddup2(actions.get(), child_end->get(), target));
      !done) {
    return base::fail(done.error());
  }
  child_ends.push_back(std::move(*child_end));
  return Pipe(is_input ? write_end.release() : read_end.release());
}

bool names_variable(std::string_view entry, const std::string& name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// Our environment with the overrides applied, as "NAME=value" entries.
std::vector<std::string> merged_environment(
    const std::map<std::string, std::optional<std::string>>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const bool overridden = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) {
      return names_variable(text, o.first);
    });
    if (!overridden) entries.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

// A null-terminated pointer array over `strings`, for argv and envp.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

base::Status configure_attributes(const SpawnOptions& options, SpawnAttributes& attributes) {
  // The child starts with no blocked signals and default handling for all of them: a signal
  // that we ignore (SIGPIPE, typically) must not stay ignored in a program that relies on it.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (auto done = status_of(posix_spawnattr_setpgroup(attributes.get(), 0)); !done) return done;
  }
  if (auto done = status_of(posix_spawnattr_setsigmask(attributes.get(), &none)); !done) {
    return done;
  }
  if (auto done = status_of(posix_spawnattr_setsigdefault(attributes.get(), &all)); !done) {
    return done;
  }
  return status_of(posix_spawnattr_setflags(attributes.get(), flags));
}

bool is_bare_name(const std::filesystem::path& program) {
  return program.native().find('/') == std::string::npos;
}

// Appends one read's worth from `pipe`, which poll() reported ready; closes it at the end of
// the stream.
base::Status append_ready_chunk(Pipe& pipe, std::string& into) {
  char chunk[kReadChunk];
  auto count = read_retrying(static_cast<int>(pipe.native_handle()), chunk, sizeof chunk);
  if (!count) return base::fail(count.error());
  if (*count == 0) pipe.close();
  into.append(chunk, *count);
  return base::ok();
}

// Appends what `pipe` holds right now, then closes it: whoever still has the other end open is
// not the child we ran.
base::Status append_rest_and_close(Pipe& pipe, std::string& into) {
  while (pipe.is_open()) {
    auto ready = wait_readable(static_cast<int>(pipe.native_handle()), 0);
    if (!ready) return base::fail(ready.error());
    if (!*ready) break;
    if (auto done = append_ready_chunk(pipe, into); !done) return done;
  }
  pipe.close();
  return base::ok();
}

bool deadline_passed(const std::optional<Clock::time_point>& deadline) {
  return deadline && Clock::now() >= *deadline;
}

// Reads the child's standard output and error as they come until both end, or until the
// child has exited and nothing more arrives. False when the deadline passed first.
base::Result<bool> collect_output(Child& child, const std::optional<Clock::time_point>& deadline,
                                  RunOutput& output) {
  Pipe& out = child.stdout_pipe();
  Pipe& err = child.stderr_pipe();
  while (out.is_open() || err.is_open()) {
    if (deadline_passed(deadline)) return false;
    int wait_ms = static_cast<int>(kExitCheckInterval.count());
    if (deadline) wait_ms = std::min(wait_ms, millis_until(*deadline));
    // poll() skips the entry of a pipe already closed (-1).
    pollfd entries[2] = {
        {.fd = static_cast<int>(out.native_handle()), .events = POLLIN},
        {.fd = static_cast<int>(err.native_handle()), .events = POLLIN},
    };
    const int ready = ::poll(entries, 2, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return base::fail(last_os_error_text());
    if (ready == 0) {
      auto exited = child.try_wait();
      if (!exited) return base::fail(exited.error());
      if (!exited->has_value()) continue;
      if (auto done = append_rest_and_close(out, output.out); !done)
        return base::fail(done.error());
      if (auto done = append_rest_and_close(err, output.err); !done)
        return base::fail(done.error());
      return true;
    }
    if (entries[0].revents != 0) {
      if (auto done = append_ready_chunk(out, output.out); !done) return base::fail(done.error());
    }
    if (entries[1].revents != 0) {
      if (auto done = append_ready_chunk(err, output.err); !done) return base::fail(done.error());
    }
  }
  return true;
}

// The exit code, or nothing when the deadline passed first.
base::Result<std::optional<int>> wait_until(Child& child,
                                            const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return child.wait();
  for (;;) {
    auto exited = child.try_wait();
    if (!exited || exited->has_value() || deadline_passed(deadline)) return exited;
    std::this_thread::sleep_for(std::min(std::chrono::milliseconds(10),
                                         std::chrono::milliseconds(millis_until(*deadline))));
  }
}

}  // namespace

// ---- Pipe ----

void Pipe::close() {
  ScopedFd closing(static_cast<int>(std::exchange(handle_, kNoHandle)));
  buffer_.clear();
  at_eof_ = false;
}

base::Status Pipe::write_all(std::string_view bytes) {
  if (!is_open()) return base::fail("the pipe is not open");
  SigpipeGuard guard;
  while (!bytes.empty()) {
    const ssize_t written = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EPIPE) guard.note_raised();
    return base::fail(os_error_text(code));
  }
  return base::ok();
}

// ---- Child ----

Child::Child(std::unique_ptr<State> state, Pipe in, Pipe out, Pipe err)
    : state_(std::move(state)), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}
Child::Child(Child&& other) noexcept = default;
Child& Child::operator=(Child&& other) noexcept = default;
Child::~Child() = default;

int Child::pid() const {
  return state_ ? state_->pid : -1;
}

base::Result<std::optional<int>> Child::try_wait() {
  if (!state_) return base::fail("no process");
  if (state_->wait_status) return exit_code_of(*state_->wait_status);
  int status = 0;
  for (;;) {
    const pid_t reaped = ::waitpid(state_->pid, &status, WNOHANG);
    if (reaped == 0) return std::optional<int>();
    if (reaped == state_->pid) break;
    if (errno != EINTR) return base::fail(last_os_error_text());
  }
  state_->wait_status = status;
  return exit_code_of(status);
}

base::Result<int> Child::wait() {
  if (!state_) return base::fail("no process");
  if (state_->wait_status) return exit_code_of(*state_->wait_status);
  int status = 0;
  while (::waitpid(state_->pid, &status, 0) != state_->pid) {
    if (errno != EINTR) return base::fail(last_os_error_text());
  }
  state_->wait_status = status;
  return exit_code_of(status);
}

base::Status Child::terminate() {
  if (!state_) return base::fail("no process");
  // Once reaped, the number may already belong to another process.
  if (state_->wait_status) return base::ok();
  // An exited but unreaped child still accepts the signal, so only a child that someone else
  // reaped answers ESRCH; it is gone either way.
  if (::kill(state_->pid, SIGKILL) != 0 && errno != ESRCH) {
    return base::fail(last_os_error_text());
  }
  return base::ok();
}


// ---- starting ----

base::Result<Child> spawn(const Command& command, const SpawnOptions& options) {
  if (auto refused = nul_inside(command, options)) return base::fail(*refused);
  FileActions actions;
  std::vector<ScopedFd> child_ends;
  auto in = plan_stream(STDIN_FILENO, options.stdin_mode, actions, child_ends);
  if (!in) return base::fail(in.error());
  auto out = plan_stream(STDOUT_FILENO, options.stdout_mode, actions, child_ends);
  if (!out) return base::fail(out.error());
  auto err = plan_stream(STDERR_FILENO, options.stderr_mode, actions, child_ends);
  if (!err) return base::fail(err.error());
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  // Descriptors created elsewhere without close-on-exec (by a library, say) stay ours too.
  if (auto done = status_of(posix_spawn_file_actions_addclosefrom_np(actions.get(), 3)); !done) {
    return base::fail(done.error());
  }
#endif
  std::filesystem::path program = command.program;
  if (options.working_dir) {
    if (!is_bare_name(program)) {
      std::error_code error;
      program = std::filesystem::absolute(program, error);
      if (error) return base::fail(os_error_text(error.value()));
    }
    if (auto done = status_of(
            posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir->c_str()));
        !done) {
      return base::fail(done.error());
    }
  }

  SpawnAttributes attributes;
  if (auto done = configure_attributes(options, attributes); !done) return base::fail(done.error());

  std::vector<std::string> argv_strings{command.program.string()};
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  auto argv = pointers_to(argv_strings);
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  if (!options.environment.empty()) {
    env_strings = merged_environment(options.environment);
    envp = pointers_to(env_strings);
  }
  char* const* env = envp.empty() ? environ : envp.data();

  pid_t pid = -1;
  const auto start = is_bare_name(program) ? posix_spawnp : posix_spawn;
  const int rc = start(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), env);
  if (rc != 0) return base::fail(os_error_text(rc));

  auto state = std::make_unique<Child::State>();
  state->pid = pid;
  return Child(std::move(state), std::move(*in), std::move(*out), std::move(*err));
}

base::Status start_installer(const std::filesystem::path& installer,
                             const std::vector<std::string>& args) {
  auto started = spawn_detached({.program = installer, .args = args}, {});
  if (!started) return base::fail(started.error());
  return base::ok();
}

namespace process_backend {

base::Result<std::size_t> read_pipe(NativeHandle pipe, char* into, std::size_t size) {
  return read_retrying(static_cast<int>(pipe), into, size);
}

base::Result<bool> wait_readable(NativeHandle pipe, std::chrono::milliseconds limit) {
  return platform::wait_readable(static_cast<int>(pipe), static_cast<int>(limit.count()));
}

base::Result<bool> collect_until_exit(Child& child, std::optional<Clock::time_point> deadline,
                                      RunOutput& output) {
  auto collected = collect_output(child, deadline, output);
  if (!collected || !*collected) return collected;
  // Both streams are closed, but the child may still be running.
  auto exit_code = wait_until(child, deadline);
  if (!exit_code) return base::fail(exit_code.error());
  if (!exit_code->has_value()) return false;
  output.exit_code = **exit_code;
  output.signaled = WIFSIGNALED(*child.state_->wait_status);
  return true;
}

}  // namespace process_backend

}  // namespace platform
