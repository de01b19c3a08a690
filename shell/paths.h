#pragma once
// The shell's path resolvers. None of the folders need exist yet.

#include <filesystem>

#include "base/result.h"

namespace shell {

class Paths {
 public:
  virtual ~Paths() = default;
  // The application data folder: the identifier in the per-user roaming data folder.
  virtual base::Result<std::filesystem::path> app_data_dir() const = 0;
  // The application log folder: "logs" under the identifier in the local data folder.
  virtual base::Result<std::filesystem::path> app_log_dir() const = 0;
  // The installed program's own folder; its "bin" holds the core and the guard.
  virtual base::Result<std::filesystem::path> resource_dir() const = 0;
};

// The resolvers of this host for the application identifier `identifier`. The resource
// folder is the folder of the running program (NORTWICK_RESOURCE_DIR instead, when a build with
// the test hooks is given one).
class HostPaths final : public Paths {
 public:
  explicit HostPaths(std::string identifier) : identifier_(std::move(identifier)) {}
  base::Result<std::filesystem::path> app_data_dir() const override;
  base::Result<std::filesystem::path> app_log_dir() const override;
  base::Result<std::filesystem::path> resource_dir() const override;

 private:
  std::string identifier_;
};

}  // namespace shell
