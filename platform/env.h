#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

// An environment variable's value; nothing when unset.
std::optional<std::string> get_env(const char* name);

// The root folder of the stand-ins for the other platform's machine-wide facilities
// (proxy settings store, named-mutex files, firewall rules), when NORTWICK_HOST_ROOT names one
// in a build with the test hooks; never in a build that ships.
std::optional<std::filesystem::path> host_root_override();

// host_root_override(), else a folder of the current user.
base::Result<std::filesystem::path> host_root();

// The folder `name` under host_root(), created readable by the current user only when
// missing. A root named by NORTWICK_HOST_ROOT must exist: a machine that was taken away is
// not brought back.
base::Result<std::filesystem::path> host_root_folder(std::string_view name);

// The per-user folder for roaming application data, and for local application data.
base::Result<std::filesystem::path> roaming_app_data_folder();
base::Result<std::filesystem::path> local_app_data_folder();

// The arguments after the program's own name, each as the system gives it: the bytes here,
// the generalized UTF-8 of base::path_to_os_text() on Windows (read from the wide command line,
// so nothing is lost to a code page).
std::vector<std::string> program_arguments(int argc, char** argv);

// Makes the C standard streams write bytes exactly as given ("\n" stays one byte on Windows).
void set_standard_streams_binary();

// Makes a write to a pipe whose reader is gone fail with an error, instead of ending the
// program by a signal (there is no such signal on Windows).
void ignore_broken_pipe_signal();

// The full path of the running program.
base::Result<std::filesystem::path> current_executable();

}  // namespace platform
