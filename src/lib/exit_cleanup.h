#pragma once
// The clean-up that every way out of the program runs: kill switch off, proxy lease
// released, core stopped. Safe from any thread and any number of times.

namespace nortwick {

void exit_cleanup();

// Records that the program has begun to quit; from then on nothing may add a block rule
// that no running program would remove.
void mark_quitting();
bool is_quitting();

}  // namespace nortwick
