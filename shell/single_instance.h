#pragma once
// One running instance per user and application data folder. The first start owns the key;
// a later start hands its arguments and working folder to it and ends.

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace shell {

using SecondStartCallback = std::function<void(std::vector<std::string> args, std::string cwd)>;

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Starts serving second starts; `callback` runs on a thread of the guard's own.
  virtual void serve(SecondStartCallback callback) = 0;
};

struct HandedOver {};

// Becomes the running instance for `key`, or hands `args` and `cwd` to the one that runs.
base::Result<std::variant<std::unique_ptr<SingleInstance>, HandedOver>> acquire_single_instance(
    const std::string& key, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace shell
