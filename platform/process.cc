// The parts of the process seam that every backend shares.
#include "platform/process.h"

#include <utility>

namespace platform {

Pipe::Pipe(Pipe&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)),
      buffer_(std::move(other.buffer_)),
      at_eof_(std::exchange(other.at_eof_, false)) {
  other.buffer_.clear();
}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this == &other) return *this;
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

std::optional<base::Result<std::string>> Pipe::take_buffered_line(std::size_t& searched) {
  if (const auto newline = buffer_.find('\n', searched); newline != std::string::npos) {
    std::string line = buffer_.substr(0, newline);
    buffer_.erase(0, newline + 1);
    if (line.ends_with('\r')) line.pop_back();
    return base::Result<std::string>(std::move(line));
  }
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

std::optional<std::string> nul_inside(const Command& command, const SpawnOptions& options) {
  if (has_nul(command.program.native())) return "the program's path holds a NUL character";
  for (const auto& arg : command.args) {
    if (has_nul(arg)) return "an argument holds a NUL character";
  }
  for (const auto& [name, value] : options.environment) {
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
