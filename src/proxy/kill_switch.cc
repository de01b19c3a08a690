#include "src/proxy/kill_switch.h"

#include <atomic>

namespace proxy {
namespace {
std::atomic<bool> active{false};
}

bool kill_switch_active() {
  return active.load();
}

void purge_kill_switch_rules() {
  active.store(false);
}

}  // namespace proxy
