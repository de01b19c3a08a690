#include "src/lib/release_commands.h"

#include "base/json_record.h"
#include "src/endpoint_manager/endpoint_manager.h"
#include "src/endpoint_manager/release_policy.h"

namespace nortwick {

namespace em = endpoint_manager;

base::rt::Task<Answer> cmd_check_client_version(shell::App&, Args args) {
  em::EndpointManagerState& state = *args.endpoint_manager;
  auto guard = co_await state.mutex.lock();
  base::Result<em::ClientVersionStatus> status = co_await em::check_client_version(state.manager);
  if (!status) co_return base::fail(status.error());
  co_return base::json::to_value(*status);
}

}  // namespace nortwick
