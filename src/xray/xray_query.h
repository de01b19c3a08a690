#pragma once
// What the client reads back from the saved core configuration.

#include <cstdint>
#include <vector>

namespace xray {

// The local inbound ports of the saved configuration; empty when there is none or it
// cannot be read. Never fails. (Reading config.json back arrives with the core queries.)
std::vector<std::uint16_t> local_inbound_ports();

}  // namespace xray
