#include "platform/os_error.h"

#include <windows.h>

#include <string>

#include "platform/windows/wide.h"

namespace platform {
namespace {

// WinINet's codes (12000 to 12175) have their texts in wininet.dll, not in the system table.
constexpr DWORD kInternetErrorFirst = 12000;
constexpr DWORD kInternetErrorLast = 12175;

std::string system_message(DWORD code) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE source = nullptr;
  if (code >= kInternetErrorFirst && code <= kInternetErrorLast) {
    source = GetModuleHandleW(L"wininet.dll");
  }
  flags |= source != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(flags, source, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "Unknown error";
  std::string text = windows::from_wide(std::wstring_view(buffer, length));
  LocalFree(buffer);
  // The system's messages end with ".\r\n"; the line break goes, the sentence stays.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

std::string os_error_text(int code) {
  return system_message(static_cast<DWORD>(code)) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() {
  return os_error_text(static_cast<int>(GetLastError()));
}

}  // namespace platform
