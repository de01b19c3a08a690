#pragma once
// The permission grants of window "main": which facility commands its pages may run.

#include <string_view>
#include <vector>

#include "shell/permissions.h"

namespace app_config {

// Every granted key, "plugin:FACILITY|COMMAND".
const std::vector<std::string_view>& granted_keys();

// The authority built from the grants: each key with one entry (own origin, window "main"),
// "plugin:opener|open_url" with two, and the opener's URL scope.
shell::Authority permission_authority();

}  // namespace app_config
