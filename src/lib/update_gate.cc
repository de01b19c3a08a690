#include "src/lib/update_gate.h"

namespace nortwick {

base::rt::Task<base::Status> pass_update_gate(const Args&) {
  co_return base::ok();
}

}  // namespace nortwick
