#include "platform/os_error.h"

#include <string.h>

#include <cerrno>

namespace platform {

std::string os_error_text(int code) {
  // strerror() shares one buffer between threads; the GNU strerror_r answers a pointer that is
  // either our buffer or a static message.
  char buffer[256] = {};
  const char* message = ::strerror_r(code, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() {
  return os_error_text(errno);
}

}  // namespace platform
