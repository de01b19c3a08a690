/*
 * Owns one handle to a Win32 mutex that processes share by name. create() obtains the handle, and
 * moving passes it on and leaves kNoHandle behind, so it is closed just once.
 */
#include "platform/named_mutex.h"

#include <windows.h>

#include <utility>

#include "platform/os_error.h"
#include "platform/windows/wide.h"

// A Win32 mutex belongs to the thread that took it: release() must run on the thread whose
// wait() obtained it.

namespace platform {

base::Result<NamedMutex> NamedMutex::create(std::string_view name) {
  // FALSE leaves the mutex unowned until wait(). If the name already exists, the call opens that
  // mutex and still succeeds.
  HANDLE handle = CreateMutexW(nullptr, FALSE, windows::to_wide(name).c_str());
  if (handle == nullptr) return base::fail(last_os_error_text());
  return NamedMutex(windows::as_native(handle));
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNoHandle) CloseHandle(windows::as_handle(handle_));
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

NamedMutex::~NamedMutex() {
  if (handle_ != kNoHandle) CloseHandle(windows::as_handle(handle_));
}

// Returns the raw wait code; WAIT_ABANDONED also means that the caller now owns the mutex.
std::uint32_t NamedMutex::wait(std::chrono::milliseconds timeout) {
  return WaitForSingleObject(windows::as_handle(handle_), static_cast<DWORD>(timeout.count()));
}

void NamedMutex::release() {
  if (handle_ != kNoHandle) ReleaseMutex(windows::as_handle(handle_));
}

}  // namespace platform
