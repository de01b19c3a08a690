// The parts of the process watch that every backend shares.
#include "platform/process_watch.h"

#include <utility>

namespace platform {

ProcessWatch::ProcessWatch(ProcessWatch&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)) {}

ProcessWatch& ProcessWatch::operator=(ProcessWatch&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

ProcessWatch::~ProcessWatch() {
  close();
}

}  // namespace platform
