#pragma once
// The firewall kill switch. Until it lands, no rule is ever added, so the flag stays clear
// and the purge has nothing to remove.

namespace proxy {

// True while the blocking firewall rule is in place.
bool kill_switch_active();

// Removes every leftover kill-switch rule; always succeeds and leaves the flag clear.
void purge_kill_switch_rules();

}  // namespace proxy
