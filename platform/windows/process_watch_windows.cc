/*
 * Waits for another process, found by its pid, to end. The handle from open() has only the
 * SYNCHRONIZE right, enough for wait(), which blocks without limit and returns the raw wait code.
 */
#include "platform/process_watch.h"

#include <windows.h>

#include <utility>

#include "platform/os_error.h"
#include "platform/windows/wide.h"

namespace platform {

base::Result<ProcessWatch> ProcessWatch::open(std::uint32_t pid) {
  HANDLE handle = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (handle == nullptr) return base::fail(last_os_error_text());
  return ProcessWatch(windows::as_native(handle));
}

void ProcessWatch::close() {
  if (handle_ != kNoHandle) CloseHandle(windows::as_handle(std::exchange(handle_, kNoHandle)));
}

std::uint32_t ProcessWatch::wait() {
  return WaitForSingleObject(windows::as_handle(handle_), INFINITE);
}

}  // namespace platform
