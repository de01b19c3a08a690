#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace platform {

// The machine's GUID as the system stores it (text, not trimmed). The error is the
// platform's description of why it could not be read.
base::Result<std::string> machine_guid();

// The computer's physical DNS host name as raw UTF-8 bytes as the system gives them, or
// nothing when it cannot be read.
std::optional<std::string> physical_dns_hostname();

// The id of the running process.
unsigned long current_process_id();

// False when this process runs as another user than the one signed in to the desktop session
// it belongs to (started with another account's credentials): the per-user settings it reads
// and writes are then not the desktop user's. True when that user cannot be told.
bool runs_as_desktop_user();

}  // namespace platform
