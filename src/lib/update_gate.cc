/*
 * Asks the endpoint manager under its lock whether this version may go on, and answers once the
 * lock is released: a refusal's text becomes the error, no text means ok.
 */
#include "src/lib/update_gate.h"

#include "src/endpoint_manager/endpoint_manager.h"
#include "src/endpoint_manager/release_policy.h"

namespace nortwick {

namespace em = endpoint_manager;

base::rt::Task<base::Status> pass_update_gate(const Args& args) {
  em::EndpointManagerState& state = *args.endpoint_manager;
  std::optional<std::string> refusal;
  {
    auto guard = co_await state.mutex.lock();
    refusal = em::update_gate(state.manager, em::kAppVersion);
  }
  if (refusal) co_return base::fail(std::move(*refusal));
  co_return base::ok();
}

}  // namespace nortwick
