#include "src/xray/xray_query.h"

namespace xray {

std::vector<std::uint16_t> local_inbound_ports() {
  return {};
}

}  // namespace xray
