#pragma once
// The start-up clean-ups that run PowerShell: the orphan cores of an earlier run and the
// leftover kill-switch rules. A PowerShell may take long or hang, so they run on a thread of
// their own, each within a time limit, and the window comes up meanwhile. What they clean must
// not be made anew before they end: a core started first would be taken for an orphan, rules
// added first would be purged. The commands that start a core or change the rules wait for
// them.

#include <chrono>

#include "shell/paths.h"

namespace nortwick {

// How long each PowerShell run may take before it is ended and logged.
inline constexpr std::chrono::milliseconds kStartupToolTimeLimit{30'000};

// Starts both clean-ups; each failure or cut is logged as the setup hook logs its clean-ups.
void start_startup_cleanup(const shell::Paths& paths);

// Wait until the orphan-core clean-up, and the rule purge, have ended (at once when they
// never started).
void wait_for_orphan_cleanup();
void wait_for_rule_purge();

}  // namespace nortwick
