#pragma once
// The update gate in front of the commands that start the core or take the system proxy.

#include "base/result.h"
#include "base/runtime.h"
#include "src/lib/dispatcher.h"

namespace nortwick {

// Holds the endpoint manager's lock only long enough to ask whether the cached release
// policy forces an update; fails with the gate's text when it does.
base::rt::Task<base::Status> pass_update_gate(const Args& args);

}  // namespace nortwick
