#pragma once
// The endpoint manager and the managed states around it.
//
// Until the endpoint manager lands, it only remembers where its cache lives and its start-up
// task has nothing to do.

#include <filesystem>
#include <optional>

#include "base/runtime.h"

namespace shell {
class App;
}

namespace endpoint_manager {

class EndpointManager {
 public:
  explicit EndpointManager(std::filesystem::path cache_path) : cache_path_(std::move(cache_path)) {}
  const std::filesystem::path& cache_path() const { return cache_path_; }

 private:
  std::filesystem::path cache_path_;
};

// A new manager over the endpoint cache at `cache_path`; never fails.
EndpointManager endpoint_manager_new(std::filesystem::path cache_path);

// The endpoint manager behind an asynchronous mutex with one permit.
struct EndpointManagerState {
  explicit EndpointManagerState(EndpointManager manager) : manager(std::move(manager)) {}
  base::rt::AsyncMutex mutex;
  EndpointManager manager;
};

// An update found by the update check, waiting to be installed.
struct PendingUpdate {};

// At most one found update behind an asynchronous mutex with one permit.
struct PendingUpdateState {
  base::rt::AsyncMutex mutex;
  std::optional<PendingUpdate> update;
};

// The one-off start-up task; it finds EndpointManagerState registered.
base::rt::Task<void> endpoint_manager_startup(shell::App& app);

}  // namespace endpoint_manager
