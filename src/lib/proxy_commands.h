#pragma once
// The commands of the system proxy and the kill switch. The guarded bodies block on the
// guard's readiness, the owner lock and the firewall tools, so the task commands run them
// on the blocking pool.

#include "src/lib/dispatcher.h"

namespace nortwick {

base::rt::Task<Answer> cmd_set_proxy(shell::App& app, Args args);
base::rt::Task<Answer> cmd_enable_kill_switch(shell::App& app, Args args);
base::rt::Task<Answer> cmd_disable_kill_switch(shell::App& app, Args args);
Answer cmd_clear_proxy(shell::App& app, const Args& args);
Answer cmd_is_kill_switch_active(shell::App& app, const Args& args);
Answer cmd_is_system_proxy_enabled(shell::App& app, const Args& args);
Answer cmd_get_system_proxy_info(shell::App& app, const Args& args);

}  // namespace nortwick
