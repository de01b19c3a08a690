/*
 * Answers questions about the stored configuration and the running core's traffic. The
 * configuration is read from disk again on each call, and one that is missing or unreadable leads
 * to the default API port or an empty port list, not to an error. For the traffic, the core
 * program is run a second time as a client of the running core's API, and the counters it prints
 * are summed into a small JSON text.
 */
#include "src/xray/xray_query.h"

#include <array>
#include <optional>

#include "base/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "src/xray/xray_paths.h"
#include "src/xray/xray_process.h"
#include "src/xray/xray_text.h"

namespace xray {
namespace {

using base::json::Value;

constexpr std::array<std::string_view, 5> kLocalListenAddresses = {"::", "::1", "0.0.0.0",
                                                                   "127.0.0.1", "localhost"};

// The stored configuration, parsed; nothing on any failure. Nothing is created on the way.
std::optional<Value> read_stored_config(const shell::Paths& paths) {
  // Asks for the folder directly, because xray_config_dir would create it.
  auto dir = paths.app_data_dir();
  if (!dir) return std::nullopt;
  auto text = platform::read_whole_file(*dir / kConfigFileName);
  if (!text) return std::nullopt;
  auto parsed = base::json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A port as the configuration may give it: a non-negative JSON integer below 65536.
std::optional<std::uint16_t> port_value(const Value* port) {
  // A port written as text, such as "1080", gives nothing. 65535 passes and 65536 does not; 0
  // passes as well.
  if (port == nullptr || !port->is_integer()) return std::nullopt;
  const auto number = port->as_u64();
  if (!number || *number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

bool listens_locally(const Value& inbound) {
  const Value* listen = inbound.find("listen");
  // An inbound with no listen text counts as local, so its port is kept.
  if (listen == nullptr || !listen->is_string()) return true;
  for (const std::string_view address : kLocalListenAddresses) {
    if (listen->as_string() == address) return true;
  }
  return false;
}

// A counter's value: a non-negative integer, or a text holding an unsigned decimal number;
// anything else counts as 0.
std::uint64_t counter_value(const Value* value) {
  if (value == nullptr) return 0;
  if (value->is_integer()) return value->as_u64().value_or(0);
  if (value->is_string()) return parse_unsigned_decimal(value->as_string()).value_or(0);
  return 0;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  // Unsigned addition wraps, and a wrapped sum is smaller than either operand: UINT64_MAX + 2
  // gives 1, which is below a, so the result stays at the maximum.
  return sum < a ? UINT64_MAX : sum;
}

std::string stats_text(std::uint64_t upload, std::uint64_t download) {
  return R"({"upload":)" + std::to_string(upload) + R"(,"download":)" + std::to_string(download) +
         "}";
}

}  // namespace

std::optional<std::uint16_t> tagged_inbound_port_of(const Value& config, std::string_view tag) {
  const Value* inbounds = config.find("inbounds");
  if (inbounds == nullptr || !inbounds->is_array()) return std::nullopt;
  for (const Value& inbound : inbounds->as_array()) {
    const Value* own_tag = inbound.find("tag");
    if (own_tag == nullptr || !own_tag->is_string() || own_tag->as_string() != tag) continue;
    // The first inbound with the tag decides: when its port is unusable the answer is nothing,
    // even if a later inbound has the same tag.
    return port_value(inbound.find("port"));
  }
  return std::nullopt;
}

std::uint16_t api_port_of(const Value& config) {
  return tagged_inbound_port_of(config, kApiInboundTag).value_or(kDefaultApiPort);
}

std::vector<std::uint16_t> local_inbound_ports_of(const Value& config) {
  std::vector<std::uint16_t> ports;
  const Value* inbounds = config.find("inbounds");
  if (inbounds == nullptr || !inbounds->is_array()) return ports;
  for (const Value& inbound : inbounds->as_array()) {
    // Ports keep the order of the configuration and may repeat; an inbound whose port is unusable
    // is skipped without ending the search.
    if (!listens_locally(inbound)) continue;
    if (auto port = port_value(inbound.find("port"))) ports.push_back(*port);
  }
  return ports;
}

std::string xray_api_server(const shell::Paths& paths) {
  const std::optional<Value> config = read_stored_config(paths);
  const std::uint16_t port = config ? api_port_of(*config) : kDefaultApiPort;
  return std::string(kApiHost) + ":" + std::to_string(port);
}

std::vector<std::uint16_t> local_inbound_ports(const shell::Paths& paths) {
  const std::optional<Value> config = read_stored_config(paths);
  if (!config) return {};
  return local_inbound_ports_of(*config);
}

base::Result<std::string> stats_from_output(std::string_view out) {
  if (auto invalid = base::utf8_error(out)) return base::fail("解析输出失败: " + *invalid);
  auto parsed = base::json::parse(out);
  // Output that is valid UTF-8 but not JSON, empty output included, reads as no traffic; only
  // broken encoding is an error.
  if (!parsed) return std::string(kZeroStats);
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  const Value* stats = parsed->find("stat");
  if (stats != nullptr && stats->is_array()) {
    for (const Value& counter : stats->as_array()) {
      const Value* name = counter.find("name");
      if (name == nullptr || !name->is_string()) continue;
      const std::uint64_t value = counter_value(counter.find("value"));
      // The direction is taken from the counter's name, and a name holding both words counts once,
      // as upload. Two uplink counters of "100" and 50 give an upload of 150.
      if (name->as_string().find("uplink") != std::string::npos) {
        upload = saturating_add(upload, value);
      } else if (name->as_string().find("downlink") != std::string::npos) {
        download = saturating_add(download, value);
      }
    }
  }
  return stats_text(upload, download);
}

base::Result<std::string> query_xray_stats(const shell::Paths& paths) {
  // Without a running core there is nothing to ask, so zeros are returned before the program or
  // the configuration is looked up.
  if (!is_xray_running()) return std::string(kZeroStats);
  auto exe = xray_exe_path(paths);
  if (!exe) return base::fail(exe.error());
  auto run = platform::run_to_completion(
      {.program = *exe,
       .args = {"api", "statsquery", "--server=" + xray_api_server(paths), "-json"}});
  if (!run) return base::fail("获取统计信息失败: " + run.error());
  // A query that the core program ends with an error code also reads as zeros, so a caller cannot
  // tell it from an idle core.
  if (run->exit_code != 0) return std::string(kZeroStats);
  return stats_from_output(run->out);
}

}  // namespace xray
