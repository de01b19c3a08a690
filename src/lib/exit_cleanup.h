#pragma once
// The clean-up that every way out of the program runs: kill switch off, proxy lease
// released, core stopped. Safe from any thread and any number of times.

namespace nortwick {

void exit_cleanup();

// The same clean-up when the user's session ends: the system ends the process a few seconds
// later, so the proxy is released first and the firewall's tool runs come after it.
void exit_cleanup_at_session_end();

// Records that the program has begun to quit; from then on nothing may add a block rule
// that no running program would remove.
void mark_quitting();
bool is_quitting();

}  // namespace nortwick
