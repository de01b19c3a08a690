#pragma once
// What the kill switch's block rule covers. The firewall lets a block rule win over every
// allow rule, so a block rule over all addresses would also cut off the node and the LAN:
// the block rule covers exactly the addresses that no allow rule of the kill switch allows.

#include <span>
#include <string>
#include <vector>

#include "platform/net.h"

namespace proxy {

// The allowed set is 127.0.0.1 and ::1, the on-link prefixes with 169.254.0.0/16 and
// fe80::/10, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, and the node addresses. Answers the
// netsh remoteip= value (ranges "a-b" or single addresses, IPv4 first) of everything else.
std::string block_rule_remoteip(std::span<const platform::IpAddress> nodes,
                                std::span<const platform::IpPrefix> on_link);

}  // namespace proxy
