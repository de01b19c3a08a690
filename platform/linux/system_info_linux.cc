#include "platform/system_info.h"

#include <pwd.h>
#include <unistd.h>

#include <fcntl.h>
#include <limits.h>
#include <cerrno>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/os_error.h"

namespace platform {
namespace {

// The machine-id file stands in for the registry's machine GUID. A sandbox (NORTWICK_HOST_ROOT)
// may carry its own, so that each test has its own machine.
std::filesystem::path machine_guid_file() {
  if (auto root = host_root_override()) {
    auto candidate = *root / "machine-guid";
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return "/etc/machine-id";
}

}  // namespace

base::Result<std::string> machine_guid() {
  const auto path = machine_guid_file();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(last_os_error_text());
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return base::fail(os_error_text(code));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::string> physical_dns_hostname() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  return std::string(buffer);
}

unsigned long current_process_id() {
  return static_cast<unsigned long>(::getpid());
}

// The stand-in's desktop session belongs to the user named in <root>/desktop-user; without that
// file, to whoever runs.
bool runs_as_desktop_user() {
  auto root = host_root_override();
  if (!root) return true;
  auto named = read_file_if_exists(*root / "desktop-user");
  if (!named || !*named) return true;
  std::string desktop_user = **named;
  while (!desktop_user.empty() && (desktop_user.back() == '\n' || desktop_user.back() == '\r')) {
    desktop_user.pop_back();
  }
  const passwd* own = ::getpwuid(::geteuid());
  return own == nullptr || desktop_user == own->pw_name;
}

}  // namespace platform
