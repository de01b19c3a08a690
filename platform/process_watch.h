#pragma once
// Waiting for the end of a process that is not our child.

#include <cstdint>

#include "base/result.h"
#include "platform/named_mutex.h"
#include "platform/process.h"

namespace platform {

class ProcessWatch {
 public:
  // Holds process `pid` so that its end can be waited for; the error is the system's text
  // (a process that has already ended cannot be opened).
  static base::Result<ProcessWatch> open(std::uint32_t pid);

  ProcessWatch(ProcessWatch&& other) noexcept;
  ProcessWatch& operator=(ProcessWatch&& other) noexcept;
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;
  ~ProcessWatch();

  // Blocks until the process has ended: kWaitObject0, or kWaitFailed.
  std::uint32_t wait();
  void close();

 private:
  explicit ProcessWatch(NativeHandle handle) : handle_(handle) {}
  NativeHandle handle_ = kNoHandle;
};

}  // namespace platform
