#pragma once
// Helpers of the Windows backends: UTF-8 at the seams, UTF-16 at the Win32 calls, and a scoped
// owner for each handle.

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace platform::windows {

// UTF-8 (or the generalized UTF-8 that base::path_to_os_text() gives) as UTF-16.
inline std::wstring to_wide(std::string_view text) {
  const std::u16string units = base::wtf8_to_utf16(text);
  return std::wstring(reinterpret_cast<const wchar_t*>(units.data()), units.size());
}

// UTF-16 from the system as UTF-8; unpaired surrogates become U+FFFD.
inline std::string from_wide(std::wstring_view text) {
  return base::utf16_to_utf8_lossy(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

inline std::string from_wide(const wchar_t* text) {
  return text == nullptr ? std::string() : from_wide(std::wstring_view(text));
}

// Closes the handle it owns; null and INVALID_HANDLE_VALUE own nothing.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { reset(); }

  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

inline HANDLE as_handle(std::intptr_t native) {
  return reinterpret_cast<HANDLE>(native);
}
inline std::intptr_t as_native(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

}  // namespace platform::windows
