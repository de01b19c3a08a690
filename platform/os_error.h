#pragma once
// Operating-system error codes as text, in one form on every platform, so that a failure that
// reaches the log or the user names both the system's message and its number.

#include <string>

namespace platform {

// The system's message for `code` followed by " (os error N)",
// e.g. "No such file or directory (os error 2)".
std::string os_error_text(int code);

// os_error_text() of the calling thread's last error (errno here, GetLastError on Windows).
std::string last_os_error_text();

}  // namespace platform
