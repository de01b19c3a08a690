#pragma once
// The release commands: the judged release policy, the update gate of the tunnel commands, and
// the application update (check, then download and install).

#include <string_view>

#include "src/lib/dispatcher.h"

namespace nortwick {

base::rt::Task<Answer> cmd_check_client_version(shell::App& app, Args args);

}  // namespace nortwick
