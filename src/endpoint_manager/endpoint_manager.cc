#include "src/endpoint_manager/endpoint_manager.h"

#include "shell/app.h"

namespace endpoint_manager {

EndpointManager endpoint_manager_new(std::filesystem::path cache_path) {
  return EndpointManager(std::move(cache_path));
}

base::rt::Task<void> endpoint_manager_startup(shell::App& app) {
  (void)app.state().get<EndpointManagerState>();
  co_return;
}

}  // namespace endpoint_manager
