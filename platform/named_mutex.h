#pragma once
// A mutex shared between processes by name. A holder that ends without releasing it gives
// it up; the next waiter then holds it.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "platform/process.h"

namespace platform {

// Results of NamedMutex::wait, numbered as the system numbers them.
inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitAbandoned = 0x80;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;

class NamedMutex {
 public:
  // Opens (creating when needed) the mutex `name`, not yet held. The error is the system's
  // text.
  static base::Result<NamedMutex> create(std::string_view name);

  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  // Closes the handle; a mutex still held is given up with it.
  ~NamedMutex();

  // Waits at most `timeout` to hold the mutex; answers one of the kWait* results.
  std::uint32_t wait(std::chrono::milliseconds timeout);
  void release();

 private:
  explicit NamedMutex(NativeHandle handle) : handle_(handle) {}
  NativeHandle handle_ = kNoHandle;
};

}  // namespace platform
