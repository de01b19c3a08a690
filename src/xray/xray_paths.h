#pragma once
// Where the core and its files live: the core program in "bin" under the resource folder, its
// configuration and the relay files in the application data folder.

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "shell/paths.h"

namespace xray {

inline constexpr std::string_view kCoreProgramStem = "xray";
inline constexpr std::string_view kCoreBinFolder = "bin";
inline constexpr std::string_view kConfigFileName = "config.json";

// The core program; fails when the resource folder cannot be resolved or nothing is there.
base::Result<std::filesystem::path> xray_exe_path(const shell::Paths& paths);

// The application data folder, created (private) when missing.
base::Result<std::filesystem::path> xray_config_dir(const shell::Paths& paths);

}  // namespace xray
