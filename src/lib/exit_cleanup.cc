#include "src/lib/exit_cleanup.h"

#include <mutex>

#include "base/logger.h"
#include "src/proxy/kill_switch.h"
#include "src/proxy_guard/guard_client.h"
#include "src/xray/xray_process.h"

namespace nortwick {
namespace {

std::mutex exit_cleanup_lock;

void log_error(std::string_view prefix, const std::string& error) {
  base::log::error(base::log::kTargetLib, std::string(prefix) + error);
}

void kill_switch_off() {
  if (!proxy::kill_switch_active()) return;
  if (auto off = proxy_guard::disable_kill_switch_guarded(); !off) {
    log_error("[exit-cleanup] kill switch: ", off.error());
  }
}

void release_proxy() {
  if (auto released = proxy_guard::release_proxy_guard_lease(); !released) {
    log_error("[exit-cleanup] system proxy: ", released.error());
  }
}

void stop_core() {
  if (auto stopped = xray::stop_xray_process(); !stopped) {
    log_error("[exit-cleanup] core: ", stopped.error());
  }
}

}  // namespace

void exit_cleanup() {
  std::lock_guard lock(exit_cleanup_lock);
  kill_switch_off();
  release_proxy();
  stop_core();
}

void exit_cleanup_at_session_end() {
  std::lock_guard lock(exit_cleanup_lock);
  // With the kill switch on, the release keeps the lease; turning the switch off then rewrites
  // it, and the guard removes it once this process is gone.
  release_proxy();
  kill_switch_off();
  stop_core();
}

// The flag lives with the guard client, which must see it under the owner lock.
void mark_quitting() {
  proxy_guard::mark_quitting();
}

bool is_quitting() {
  return proxy_guard::is_quitting();
}

}  // namespace nortwick
