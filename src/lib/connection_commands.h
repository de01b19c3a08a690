#pragma once
// Bodies of the connection commands that rest on the core: start, restart, stop, state,
// health, statistics and live outbound changes.

#include "src/lib/dispatcher.h"

namespace nortwick {

inline constexpr std::string_view kHealthRunning = "running";
inline constexpr std::string_view kHealthCrashed = "crashed";
inline constexpr std::string_view kHealthStopped = "stopped";

// The update gate of the commands that start the core or take the system proxy. It lets every
// call through until the release policy is part of this build; the policy check goes here.
base::rt::Task<base::Status> pass_update_gate(const Args& args);

base::rt::Task<Answer> cmd_start_xray(shell::App& app, Args args);
base::rt::Task<Answer> cmd_stop_xray(shell::App& app, Args args);
base::rt::Task<Answer> cmd_restart_xray_process(shell::App& app, Args args);
base::rt::Task<Answer> cmd_get_xray_stats(shell::App& app, Args args);
base::rt::Task<Answer> cmd_apply_relay_delta(shell::App& app, Args args);
Answer cmd_is_vpn_running(shell::App& app, const Args& args);
Answer cmd_check_xray_health(shell::App& app, const Args& args);

}  // namespace nortwick
