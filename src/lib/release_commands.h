#pragma once
// The release commands: the judged release policy, the update gate of the tunnel commands, and
// the application update (check, then download and install).

#include <string_view>

#include "src/lib/dispatcher.h"

namespace nortwick {

base::rt::Task<Answer> cmd_check_client_version(shell::App& app, Args args);

// The gate of the commands that start the core or take the system proxy: the policy's word
// under a short hold of the manager lock. Fails with the gate's text when an update is forced.
base::rt::Task<base::Status> pass_update_gate(const Args& args);

}  // namespace nortwick
