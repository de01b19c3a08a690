/*
 * Reads environment variables and derives from them the folders the program keeps its data in,
 * with a few helpers for signals, arguments and the executable's path. The folder look-ups go
 * through get_env. host_root prefers the override, which can be set only in builds with test
 * hooks, and otherwise adds its own folder to the XDG data home. host_root_folder builds on that
 * and is the one function here that creates anything on disk.
 */
#include "platform/env.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.h"
#include "platform/os_error.h"

namespace platform {
namespace {

base::Result<std::filesystem::path> xdg_data_home() {
  // Only an absolute value counts. An unset, empty or relative one such as "data" falls through to
  // HOME, so HOME=/home/u gives /home/u/.local/share.
  if (auto value = get_env("XDG_DATA_HOME"); value && !value->empty() && (*value)[0] == '/') {
    return std::filesystem::path(*value);
  }
  if (auto home = get_env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share";
  }
  return base::fail("could not determine the home directory (HOME is not set)");
}

}  // namespace

// Keeps a variable that is set but empty (an empty string) apart from one that is not set
// (nothing). The text is copied, so a later change of the environment does not reach the caller.
std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> host_root_override() {
#ifdef NORTWICK_TEST_HOOKS
  // Tests give each machine of theirs a root of its own; a build that ships has the user's.
  auto value = get_env("NORTWICK_HOST_ROOT");
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
#else
  return std::nullopt;
#endif
}

base::Result<std::filesystem::path> host_root() {
  if (auto root = host_root_override()) return *root;
  auto data = xdg_data_home();
  if (!data) return base::fail(data.error());
  return *data / "nortwick-host";
}

base::Result<std::filesystem::path> host_root_folder(std::string_view name) {
  auto root = host_root();
  if (!root) return base::fail(root.error());
  const auto folder = *root / name;
  // Without an override the missing parents are created as well, since the XDG data folder may not
  // exist yet.
  if (!host_root_override()) {
    if (auto made = create_private_dirs(folder); !made) return base::fail(made.error());
    return folder;
  }
  // Under an override just the last level is made, so the root itself must exist beforehand or
  // mkdir fails with ENOENT. EEXIST lets later calls reuse the folder.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail(last_os_error_text());
  }
  return folder;
}

// On this platform both kinds of application data live under the XDG data folder.
base::Result<std::filesystem::path> roaming_app_data_folder() {
  return xdg_data_home();
}
base::Result<std::filesystem::path> local_app_data_folder() {
  return xdg_data_home();
}

base::Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  // The kernel keeps this link on the running binary, so the answer depends neither on argv[0] nor
  // on the working directory.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return path;
}

// Streams carry bytes unchanged here.
void set_standard_streams_binary() {}

// The setting holds for the whole process: a write to a pipe or socket without a reader then fails
// with EPIPE instead of ending the program.
void ignore_broken_pipe_signal() {
  ::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  // With argc 0 the range below would start past its end, so that case has to leave here.
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace platform
