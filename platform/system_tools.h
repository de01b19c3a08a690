#pragma once
// Where the system's own programs are found, and how file names and paths are spelled for
// them on this host.

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The program to run for the system tool `name` ("powershell", "netsh"). Here the bare name,
// found through PATH (so that tests can put stand-ins there); the Windows backend answers the
// tool's absolute path in the system folder, never a search-path lookup.
std::filesystem::path system_tool_path(std::string_view name);

// The file name of the program `stem` on this host: "xray" here, "xray.exe" on Windows.
std::string executable_file_name(std::string_view stem);

// `path` as text in the form the system's own tools print and compare paths (invalid
// sequences replaced). Here the path unchanged; the Windows backend uses backslashes and drops
// the verbatim prefix ("\\?\UNC\" becomes "\\", "\\?\" goes away).
std::string tool_path_text(const std::filesystem::path& path);

}  // namespace platform
