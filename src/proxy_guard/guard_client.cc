#include "src/proxy_guard/guard_client.h"

#include "platform/files.h"

namespace proxy_guard {

base::Status init_proxy_guard(const shell::Paths& paths) {
  auto dir = paths.app_data_dir();
  if (!dir) return base::fail(dir.error());
  return platform::create_private_dirs(*dir);
}

base::Result<bool> cleanup_stale_proxy(std::span<const std::uint16_t>) {
  return false;
}

base::Status release_proxy_guard_lease() {
  return base::ok();
}

base::Status disable_kill_switch_guarded() {
  return base::ok();
}

}  // namespace proxy_guard
