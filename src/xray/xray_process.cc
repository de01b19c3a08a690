#include "src/xray/xray_process.h"

namespace xray {

base::Result<unsigned> cleanup_orphan_xray() {
  return 0u;
}

base::Status stop_xray_process() {
  return base::ok();
}

}  // namespace xray
