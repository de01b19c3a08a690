#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// The machine's GUID as the system stores it (text, not trimmed). The error is the
// platform's description of why it could not be read.
base::Result<std::string> machine_guid();

// The computer's physical DNS host name as raw UTF-8 bytes as the system gives them, or
// nothing when it cannot be read.
std::optional<std::string> physical_dns_hostname();

// How to start the system's own tool `name` (netsh, powershell): its full path in the
// system folder where the system has one, never a search of PATH there; here the bare name.
std::filesystem::path system_tool(std::string_view name);

// The file name of program `name` on this system ("xray" here, "xray.exe" there).
std::string executable_name(std::string_view name);

// The id of the running process.
unsigned long current_process_id();

}  // namespace platform
