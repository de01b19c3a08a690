#pragma once
// Secrets at rest in a form that only the current user can turn back into the plain text.
// On Linux: an authenticated cipher under a random per-user key kept in a file that only the
// current user may read, in the application data folder.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

class UserProtector {
 public:
  virtual ~UserProtector() = default;
  // The sealed form of `plain`, bound to `label`: text safe to store in a JSON string.
  virtual base::Result<std::string> protect(std::string_view plain, std::string_view label) = 0;
  // The plain text back; fails for a sealed text that was changed or bound to another label.
  virtual base::Result<std::string> unprotect(std::string_view sealed, std::string_view label) = 0;
};

// The protector of the current user; `app_data_dir` is where this host keeps its key when it
// needs one (created on first use).
base::Result<std::unique_ptr<UserProtector>> open_user_protector(
    const std::filesystem::path& app_data_dir);

}  // namespace platform
