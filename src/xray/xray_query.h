#pragma once
// What the client reads back from the stored core configuration, and the core's traffic
// counters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "shell/paths.h"

namespace xray {

inline constexpr std::uint16_t kDefaultApiPort = 10085;
inline constexpr std::string_view kApiHost = "127.0.0.1";
inline constexpr std::string_view kApiInboundTag = "api";
inline constexpr std::string_view kLocalInboundTag = "socks";
inline constexpr std::string_view kZeroStats = R"({"upload":0,"download":0})";

// "127.0.0.1:" and the port of the first inbound tagged "api" in config.json, 10085 when
// there is none or it is unusable. Read afresh at every call; never fails.
std::string xray_api_server(const shell::Paths& paths);

// The ports of the inbounds of config.json that listen on this machine, in file order; empty
// on any problem. Never fails.
std::vector<std::uint16_t> local_inbound_ports(const shell::Paths& paths);

// The port of the first inbound tagged `tag`, nothing when there is none or it is unusable.
std::optional<std::uint16_t> tagged_inbound_port_of(const base::json::Value& config,
                                                    std::string_view tag);

// The same two answers for a parsed configuration document.
std::uint16_t api_port_of(const base::json::Value& config);
std::vector<std::uint16_t> local_inbound_ports_of(const base::json::Value& config);

// The core's traffic totals as {"upload":U,"download":D}; the zero text when no core runs or
// the core's answer is unusable.
base::Result<std::string> query_xray_stats(const shell::Paths& paths);

// The totals text for the standard output of one successful "statsquery" run.
base::Result<std::string> stats_from_output(std::string_view out);

}  // namespace xray
