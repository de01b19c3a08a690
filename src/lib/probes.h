#pragma once
// The diagnostic probes: how long a TCP connect to a node takes, whether a small request gets
// through the core's local SOCKS inbound, and which address the traffic leaves from.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "src/lib/dispatcher.h"

namespace nortwick {

inline constexpr std::chrono::seconds kNodeConnectTimeout{5};
inline constexpr std::chrono::seconds kProbeTunnelTimeout{6};
inline constexpr std::chrono::seconds kExitIpTimeout{8};
// An exit address is shorter than this.
inline constexpr std::size_t kExitIpMaxBytes = 64;

inline constexpr std::string_view kNoExitIp = "无法获取出口 IP";

// Where the probes go: fixed by the build, replaceable in test builds.
struct ProbeSettings {
  std::string probe_url;                  // "http://{probe host}/generate_204"
  std::vector<std::string> exit_ip_urls;  // three https urls, in asking order
};
const ProbeSettings& probe_settings();

// The blocking body of test_node_latency: milliseconds of the connect to the first address
// that `host_and_port` resolves to.
base::Result<std::uint64_t> probe_node_latency(const std::string& host_and_port);

// The exit address text that an echo service's body gives, or nothing when the body is not one.
std::optional<std::string> exit_ip_from_body(std::string_view body, std::string_view content_type);

base::rt::Task<Answer> cmd_test_node_latency(shell::App& app, Args args);
base::rt::Task<Answer> cmd_probe_tunnel(shell::App& app, Args args);
base::rt::Task<Answer> cmd_get_exit_ip(shell::App& app, Args args);

}  // namespace nortwick
