// A named mutex is an flock() on a file named after it under the stand-in root. Each
// NamedMutex has a descriptor of its own, so two holders never share one lock, and the
// kernel drops the lock of a process that ends: the next waiter then simply holds it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "platform/env.h"
#include "platform/named_mutex.h"
#include "platform/os_error.h"

namespace platform {
namespace {

constexpr std::chrono::milliseconds kPollInterval{5};

// A file name for the mutex name: path separators would make it a folder.
std::string file_name_for(std::string_view name) {
  std::string file(name);
  for (char& c : file) {
    if (c == '\\' || c == '/') c = '_';
  }
  return file;
}

}  // namespace

base::Result<NamedMutex> NamedMutex::create(std::string_view name) {
  auto dir = host_root_folder("named-mutex");
  if (!dir) return base::fail(dir.error());
  const auto path = *dir / file_name_for(name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(last_os_error_text());
  return NamedMutex(fd);
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

NamedMutex::~NamedMutex() {
  if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));
}

std::uint32_t NamedMutex::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0) return kWaitObject0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return kWaitFailed;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return kWaitTimeout;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
  }
}

void NamedMutex::release() {
  ::flock(static_cast<int>(handle_), LOCK_UN);
}

}  // namespace platform
