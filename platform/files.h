#pragma once
// File-system steps whose safe form needs the operating system: folders and files that only
// the current user may read, and writes that never leave a torn file behind.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// Creates `dir` and any missing parents. Folders created here are readable by the current
// user only; existing folders are left as they are. Errors are the operating system's text.
base::Status create_private_dirs(const std::filesystem::path& dir);

// Writes `bytes` to `path` through a temporary file in the same folder that is flushed to
// disk and renamed over `path`. The file is readable by the current user only.
base::Status write_private_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` to the file `temp` (created or emptied, readable by the current user only),
// flushes it to disk and renames it over `target`. When the rename fails, `temp` stays.
base::Status write_private_file_through(const std::filesystem::path& temp,
                                        const std::filesystem::path& target,
                                        std::string_view bytes);

// The whole content of `path`; nothing when the file does not exist.
base::Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// Deletes `path`; a file that does not exist counts as deleted.
base::Status remove_file_if_exists(const std::filesystem::path& path);
// The whole content of the file at `path`. Errors are the operating system's text.
base::Result<std::string> read_whole_file(const std::filesystem::path& path);

// A new folder with a unique name starting with `prefix` inside the system's folder for
// temporary files, readable by the current user only.
base::Result<std::filesystem::path> create_private_temp_dir(std::string_view prefix);

// Creates the new file `path` (it must not exist) holding `bytes`, executable and readable by
// the current user only.
base::Status write_private_executable(const std::filesystem::path& path, std::string_view bytes);

// Appends `bytes` to the file at `path`, creating it when missing.
base::Status append_to_file(const std::filesystem::path& path, std::string_view bytes);

// Runs `body` on a new thread whose stack holds `stack_bytes`, and waits for it to end.
// Fails when the thread cannot be started.
base::Status run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body);

}  // namespace platform
