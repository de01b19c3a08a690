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

}  // namespace platform
