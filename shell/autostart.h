#pragma once
// Start at log-on for the current user, with fixed launch arguments.

#include <string>
#include <vector>

#include "base/result.h"

namespace shell {

class Autostart {
 public:
  // `name` names the entry (the product name); `args` follow the running program's path.
  Autostart(std::string name, std::vector<std::string> args)
      : name_(std::move(name)), args_(std::move(args)) {}

  base::Result<bool> is_enabled() const;
  base::Status enable() const;
  base::Status disable() const;

 private:
  std::string name_;
  std::vector<std::string> args_;
};

}  // namespace shell
