#pragma once
// The client side of the proxy guard: guard state, lease release and the start-up clean-up.
//
// Until the guard client lands, the state is only the application data folder, there is no
// lease to release and nothing to clean up.

#include <cstdint>
#include <span>

#include "base/result.h"
#include "shell/paths.h"

namespace proxy_guard {

// Sets up the process-wide guard state; afterwards the application data folder exists.
base::Status init_proxy_guard(const shell::Paths& paths);

// Clears a system proxy and lease that an earlier run left behind on one of `ports`; true
// when something was cleared.
base::Result<bool> cleanup_stale_proxy(std::span<const std::uint16_t> ports);

// Releases this instance's proxy lease; with none it does nothing and succeeds.
base::Status release_proxy_guard_lease();

// Turns the kill switch off without starting the guard program.
base::Status disable_kill_switch_guarded();

}  // namespace proxy_guard
