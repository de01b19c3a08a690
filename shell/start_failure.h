#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/paths.h"

namespace shell {

// What a start that cannot go on tells the user, before any window exists.
struct StartFailure {
  std::string title;
  std::string message;
  bool right_to_left = false;  // the language is written from right to left
};

// A data folder of the application that the program cannot write, and the system's words for
// why.
struct UnwritableFolder {
  std::filesystem::path folder;
  std::string cause;
};

// Makes sure `dir` exists and takes a file: creates it (the current user's alone) and writes
// and removes a small file in it. The error is the system's text.
base::Status check_writable_folder(const std::filesystem::path& dir);

// The first of the application's data and log folders that cannot be written, or none. A
// folder that cannot be resolved is left to the step that needs it.
std::optional<UnwritableFolder> find_unwritable_data_folder(const Paths& paths);

// The message of an unwritable data folder in `language` (a tag such as "ar" or "zh-TW"; an
// unknown one reads English), naming the folder and the system's cause.
StartFailure data_folder_failure(std::string_view language, const UnwritableFolder& failure);

// The language the user's system speaks, as a tag ("en" when it cannot be told).
std::string system_language();

}  // namespace shell
