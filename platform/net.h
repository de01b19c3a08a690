#pragma once

#include <cstdint>

namespace platform {

// True when a TCP listener can be bound on 127.0.0.1 at `port` right now. The listener is
// closed again at once; port 0 lets the system pick one and so always succeeds when any
// port is free. Any bind or listen error counts as taken.
bool can_listen_on_loopback(std::uint16_t port);

}  // namespace platform
