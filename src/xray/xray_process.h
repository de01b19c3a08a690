#pragma once
// The core process slot: start, restart, stop and the orphan clean-up.
//
// Until process control lands, this module manages no core: the clean-up finds nothing and
// stopping has nothing to stop.

#include "base/result.h"

namespace xray {

// Ends core processes that an earlier run of this installation left behind; answers how
// many were ended.
base::Result<unsigned> cleanup_orphan_xray();

// Stops the running core; with no core running it does nothing and succeeds.
base::Status stop_xray_process();

}  // namespace xray
