// A process is held through a pidfd: it stays bound to that one process even when the
// number is reused, and poll() reports it readable once the process has ended.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "platform/os_error.h"
#include "platform/process_watch.h"

namespace platform {

base::Result<ProcessWatch> ProcessWatch::open(std::uint32_t pid) {
  if (pid > static_cast<std::uint32_t>(INT_MAX)) return base::fail(os_error_text(ESRCH));
  // pidfd_open descriptors are always close-on-exec.
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return base::fail(last_os_error_text());
  return ProcessWatch(static_cast<NativeHandle>(fd));
}

void ProcessWatch::close() {
  if (handle_ != kNoHandle) ::close(static_cast<int>(std::exchange(handle_, kNoHandle)));
}

std::uint32_t ProcessWatch::wait() {
  pollfd entry{.fd = static_cast<int>(handle_), .events = POLLIN};
  for (;;) {
    const int ready = ::poll(&entry, 1, -1);
    if (ready > 0) return kWaitObject0;
    if (ready < 0 && errno != EINTR) return kWaitFailed;
  }
}

}  // namespace platform
