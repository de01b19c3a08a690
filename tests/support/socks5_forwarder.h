#pragma once
// A SOCKS5 server on loopback (tests/support/socks5_forwarder.py) that connects wherever its
// client asks: the stand-in of a core's local inbound for the probes.

#include <cstdint>
#include <optional>

#include "platform/process.h"

namespace testing_support {

class Socks5Forwarder {
 public:
  // Starts the forwarder and waits for its port; fails the test when it does not come.
  Socks5Forwarder();
  ~Socks5Forwarder();
  Socks5Forwarder(const Socks5Forwarder&) = delete;
  Socks5Forwarder& operator=(const Socks5Forwarder&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  std::optional<platform::Child> child_;
  std::uint16_t port_ = 0;
};

}  // namespace testing_support
