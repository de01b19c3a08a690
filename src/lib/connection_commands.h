#pragma once
// Bodies of the connection commands that rest on the core: connect and disconnect (core and
// system proxy together), start, restart, stop, state, health, statistics and live outbound
// changes.

#include "src/lib/dispatcher.h"

namespace nortwick {

inline constexpr std::string_view kHealthRunning = "running";
inline constexpr std::string_view kHealthCrashed = "crashed";
inline constexpr std::string_view kHealthStopped = "stopped";

base::rt::Task<Answer> cmd_start_vpn(shell::App& app, Args args);
base::rt::Task<Answer> cmd_stop_vpn(shell::App& app, Args args);
base::rt::Task<Answer> cmd_start_xray(shell::App& app, Args args);
base::rt::Task<Answer> cmd_stop_xray(shell::App& app, Args args);
base::rt::Task<Answer> cmd_restart_xray_process(shell::App& app, Args args);
base::rt::Task<Answer> cmd_get_xray_stats(shell::App& app, Args args);
base::rt::Task<Answer> cmd_apply_relay_delta(shell::App& app, Args args);
Answer cmd_is_vpn_running(shell::App& app, const Args& args);
Answer cmd_check_xray_health(shell::App& app, const Args& args);

}  // namespace nortwick
