// The parts of the process seam that every backend shares.
#include "platform/process.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace platform {

// The source is left with no handle, so its destructor can't close the one that moved here. A
// moved-from string may still hold text, so its buffer is cleared explicitly.
Pipe::Pipe(Pipe&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)),
      buffer_(std::move(other.buffer_)),
      at_eof_(std::exchange(other.at_eof_, false)) {
  other.buffer_.clear();
}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this == &other) return *this;
  // The handle held so far has to be closed first, because the next line overwrites our only copy
  // of it. The self-assignment check above keeps this from closing the handle being moved.
  close();
  handle_ = std::exchange(other.handle_, kNoHandle);
  buffer_ = std::move(other.buffer_);
  other.buffer_.clear();
  at_eof_ = std::exchange(other.at_eof_, false);
  return *this;
}

Pipe::~Pipe() {
  close();
}

base::Result<std::string> Pipe::read_some(std::size_t max_bytes) {
  // Bytes that read_line() took in beyond its line go out first, which keeps the stream in order.
  // Such a call may answer fewer than max_bytes without reading the pipe.
  if (!buffer_.empty()) {
    const std::size_t count = std::min(max_bytes, buffer_.size());
    std::string part = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return part;
  }
  if (!is_open()) return base::fail("the pipe is not open");
  // A zero-sized read must not reach read_pipe(): its count of 0 would be taken for the end of the
  // stream.
  if (at_eof_ || max_bytes == 0) return std::string();
  std::string part(max_bytes, '\0');
  auto count = process_backend::read_pipe(handle_, part.data(), part.size());
  if (!count) return base::fail(count.error());
  if (*count == 0) at_eof_ = true;
  part.resize(*count);
  return part;
}

base::Result<std::string> Pipe::read_line(std::chrono::milliseconds timeout) {
  if (!is_open()) return base::fail("the pipe is not open");
  const auto deadline = process_backend::Clock::now() + timeout;
  std::size_t searched = 0;
  for (;;) {
    if (auto line = take_buffered_line(searched)) return std::move(*line);
    // Rounded up, so 0.4 ms left waits 1 ms rather than 0, and held at zero once the deadline has
    // passed.
    const auto left = std::max(std::chrono::milliseconds(0),
                               std::chrono::ceil<std::chrono::milliseconds>(
                                   deadline - process_backend::Clock::now()));
    auto ready = process_backend::wait_readable(handle_, left);
    if (!ready) return base::fail(ready.error());
    // A partial line stays in buffer_ after a time-out, and the next call carries on with it.
    if (!*ready) return base::fail("no line within " + std::to_string(timeout.count()) + " ms");
    char chunk[4096];
    auto count = process_backend::read_pipe(handle_, chunk, sizeof chunk);
    if (!count) return base::fail(count.error());
    // At the end of the stream the next round always returns, with the unfinished last line or an
    // error, so the loop ends.
    if (*count == 0) at_eof_ = true;
    buffer_.append(chunk, *count);
  }
}

std::optional<base::Result<std::string>> Pipe::take_buffered_line(std::size_t& searched) {
  // With "ab\r\ncd" buffered, this answers "ab" and leaves "cd".
  if (const auto newline = buffer_.find('\n', searched); newline != std::string::npos) {
    std::string line = buffer_.substr(0, newline);
    buffer_.erase(0, newline + 1);
    if (line.ends_with('\r')) line.pop_back();
    return base::Result<std::string>(std::move(line));
  }
  // The next search covers only bytes appended since, so a long line isn't scanned again after
  // each chunk.
  searched = buffer_.size();
  if (!at_eof_) return std::nullopt;
  if (buffer_.empty()) return base::Result<std::string>(base::fail("end of stream"));
  return base::Result<std::string>(std::exchange(buffer_, std::string()));
}

namespace {

// Narrow texts here, and the wide path texts of Windows.
template <class Text>
bool has_nul(const Text& text) {
  return text.find(typename Text::value_type{}) != Text::npos;
}

}  // namespace

base::Result<Child> spawn_detached(const Command& command, SpawnOptions options) {
  options.new_session = true;
  // Any failure leads to the second try, whatever its cause.
  if (auto started = spawn(command, options)) return started;
  // new_session takes precedence over new_process_group, so it must be off for the group to count.
  options.new_session = false;
  options.new_process_group = true;
  return spawn(command, options);
}

Pipe& Child::stdin_pipe() {
  return in_;
}
Pipe& Child::stdout_pipe() {
  return out_;
}
Pipe& Child::stderr_pipe() {
  return err_;
}

base::Result<RunOutput> run_to_completion(const Command& command) {
  SpawnOptions options;
  options.stdout_mode = Stdio::kPipe;
  options.stderr_mode = Stdio::kPipe;
  auto child = spawn(command, options);
  if (!child) return base::fail(child.error());
  // Stays empty without a timeout, which means no limit. The clock starts after spawn(), so
  // starting up isn't counted.
  std::optional<process_backend::Clock::time_point> deadline;
  if (command.timeout) deadline = process_backend::Clock::now() + *command.timeout;

  RunOutput output;
  auto finished = process_backend::collect_until_exit(*child, deadline, output);
  if (finished && *finished) return output;
  // A child that failed us or outlived its time is not left running.
  (void)child->terminate();
  (void)child->wait();
  if (!finished) return base::fail(finished.error());
  // Only a passed deadline leads here, so command.timeout is set and may be dereferenced.
  return base::fail(base::path_text_lossy(command.program) + " did not finish within " +
                    std::to_string(command.timeout->count()) + " ms and was killed");
}

std::optional<std::string> nul_inside(const Command& command, const SpawnOptions& options) {
  if (has_nul(command.program.native())) return "the program's path holds a NUL character";
  for (const auto& arg : command.args) {
    if (has_nul(arg)) return "an argument holds a NUL character";
  }
  for (const auto& [name, value] : options.environment) {
    // An entry without a value removes the variable, so only its name is checked.
    if (has_nul(name) || (value && has_nul(*value))) {
      return "an environment variable holds a NUL character";
    }
  }
  if (options.working_dir && has_nul(options.working_dir->native())) {
    return "the working folder's path holds a NUL character";
  }
  return std::nullopt;
}

}  // namespace platform
