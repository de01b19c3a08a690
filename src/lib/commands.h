#pragma once
// Bodies of the commands that this program answers by itself.

#include <string>

#include "src/endpoint_manager/release_policy.h"
#include "src/lib/dispatcher.h"

namespace nortwick {

// The application version is the one the release policy judges against.
using endpoint_manager::kAppVersion;
inline constexpr std::string_view kPlatformName = "windows";
inline constexpr std::string_view kHostnameFallback = "Desktop";
inline constexpr std::string_view kDeviceSalt = "tamblor-node-kernelx";
inline constexpr std::string_view kLogFileName = "nortwick.log";
inline constexpr std::string_view kNoFreePort = "没有找到可用端口";

Answer cmd_get_machine_id(shell::App& app, const Args& args);
Answer cmd_get_version(shell::App& app, const Args& args);
Answer cmd_get_platform(shell::App& app, const Args& args);
Answer cmd_get_hostname(shell::App& app, const Args& args);
Answer cmd_find_available_port(shell::App& app, const Args& args);
Answer cmd_check_port_available(shell::App& app, const Args& args);
Answer cmd_write_log(shell::App& app, const Args& args);
Answer cmd_get_log_path(shell::App& app, const Args& args);
Answer cmd_quit_app(shell::App& app, const Args& args);
Answer cmd_update_tray(shell::App& app, const Args& args);

// The device identifier for a machine GUID: SHA-256 over the trimmed GUID and the device salt,
// the first 16 bytes in the 8-4-4-4-12 grouping.
std::string device_id_from_guid(std::string_view guid);

// The host name as answered: the system's bytes when they are valid text, else "Desktop".
std::string hostname_or_fallback(const std::optional<std::string>& name);

// The first port from `start` up to 65535 that can be bound on 127.0.0.1.
base::Result<std::uint16_t> find_available_port(std::uint16_t start);

}  // namespace nortwick
