#include "shell/paths.h"

#include "base/text.h"
#include "platform/env.h"

namespace shell {

base::Result<std::filesystem::path> HostPaths::app_data_dir() const {
  auto folder = platform::roaming_app_data_folder();
  if (!folder) return base::fail(folder.error());
  return *folder / identifier_;
}

base::Result<std::filesystem::path> HostPaths::app_log_dir() const {
  auto folder = platform::local_app_data_folder();
  if (!folder) return base::fail(folder.error());
  return *folder / identifier_ / "logs";
}

base::Result<std::filesystem::path> HostPaths::resource_dir() const {
#ifdef NORTWICK_TEST_HOOKS
  // Tests choose the guard and the core that the client runs; a build that ships runs its own.
  if (auto dir = platform::get_env("NORTWICK_RESOURCE_DIR"); dir && !dir->empty()) {
    return base::path_from_os_text(*dir);
  }
#endif
  auto exe = platform::current_executable();
  if (!exe) return base::fail(exe.error());
  return exe->parent_path();
}

}  // namespace shell
