#include "src/proxy/kill_switch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>

#include "base/logger.h"
#include "base/text.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/system_tools.h"
#include "src/proxy/block_ranges.h"

namespace proxy {
namespace {

constexpr int kNetshNotFound = 1;

std::atomic<bool> active{false};

// The rules this run may have put into the firewall, by name: a name goes in before its add
// runs (a failed add may still have left the rule) and out only once a delete of it succeeded.
// The start-up purge runs without the owner lock, hence a lock of its own.
struct RuleLedger {
  std::mutex mutex;
  std::set<std::string> added;
  bool purged = false;  // a purge removed every rule of earlier runs
};

RuleLedger& ledger() {
  static RuleLedger instance;
  return instance;
}

std::string rule_name(std::string_view suffix) {
  return std::string(kKillSwitchRulePrefix) + "-" + std::string(suffix);
}

std::string purge_script() {
  return "Get-NetFirewallRule -DisplayName '" + std::string(kKillSwitchRulePrefix) +
         "-*' -ErrorAction SilentlyContinue | Remove-NetFirewallRule -ErrorAction "
         "SilentlyContinue";
}

// The IPv4 address that an IPv4-mapped IPv6 address (::ffff:a.b.c.d) stands for: traffic to
// such a node leaves over IPv4, so the rules must name a.b.c.d.
std::optional<platform::IpAddress> mapped_ipv4(const platform::IpAddress& address) {
  constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0xff, 0xff};
  if (!address.v6 || !std::equal(kMappedPrefix.begin(), kMappedPrefix.end(),
                                 address.bytes.begin())) {
    return std::nullopt;
  }
  platform::IpAddress v4;
  std::copy_n(address.bytes.begin() + 12, 4, v4.bytes.begin());
  return v4;
}

std::optional<platform::IpAddress> node_address(std::string_view entry) {
  auto address = platform::parse_ip_literal(entry);
  if (!address) return std::nullopt;
  return mapped_ipv4(*address).value_or(*address);
}

// The remote address of a node's allow rule: the entry as given, or the IPv4 address that a
// mapped entry stands for.
std::string node_rule_address(const std::string& entry) {
  auto address = platform::parse_ip_literal(entry);
  if (!address) return entry;
  if (auto v4 = mapped_ipv4(*address)) return platform::format_ip(*v4);
  return entry;
}

std::string block_all_remoteip(std::span<const std::string> node_ips) {
  std::vector<platform::IpAddress> nodes;
  for (const auto& entry : node_ips) {
    if (auto address = node_address(entry)) nodes.push_back(*address);
  }
  // "localsubnet" of the allow rule means the networks attached right now.
  std::vector<platform::IpPrefix> on_link;
  if (auto prefixes = platform::on_link_prefixes()) on_link = std::move(*prefixes);
  return block_rule_remoteip(nodes, on_link);
}

// netsh writes most of its refusals (administrator rights missing, say) to standard output and
// leaves standard error empty: the reason is then taken from there, without the blank lines
// around it.
std::string netsh_failure_reason(const platform::RunOutput& output) {
  std::string reason = base::utf8_lossy(output.err);
  if (!base::trim_unicode_whitespace(reason).empty()) return reason;
  return std::string(base::trim_unicode_whitespace(base::utf8_lossy(output.out)));
}

}  // namespace

bool kill_switch_active() {
  return active.load();
}

void clear_kill_switch_active() {
  active.store(false);
}

base::Status check_node_addresses(std::span<const std::string> node_ips) {
  for (const auto& entry : node_ips) {
    if (entry.empty()) continue;
    if (!platform::parse_ip_literal(entry)) {
      return base::fail(std::string(kInvalidNodeAddress) + entry);
    }
  }
  return base::ok();
}

base::Status run_netsh(const std::vector<std::string>& args) {
  auto output =
      platform::run_to_completion({.program = platform::system_tool_path("netsh"), .args = args});
  if (!output) return base::fail(std::string(kRunNetshFailed) + output.error());
  if (output->exit_code != 0) {
    return base::fail(std::string(kNetshCommandFailed) + netsh_failure_reason(*output));
  }
  return base::ok();
}

base::Status add_kill_switch_rule(std::string_view suffix, const std::vector<std::string>& args) {
  std::vector<std::string> command = {
      "advfirewall", "firewall",  "add", "rule", "name=" + rule_name(suffix),
      "dir=out",     "enable=yes"};
  command.insert(command.end(), args.begin(), args.end());
  {
    std::lock_guard lock(ledger().mutex);
    ledger().added.insert(rule_name(suffix));
  }
  return run_netsh(command);
}

base::Status delete_kill_switch_rule(std::string_view suffix) {
  auto deleted =
      run_netsh({"advfirewall", "firewall", "delete", "rule", "name=" + rule_name(suffix)});
  if (deleted) {
    std::lock_guard lock(ledger().mutex);
    ledger().added.erase(rule_name(suffix));
  }
  return deleted;
}

base::Status apply_kill_switch_rules(std::uint16_t, std::span<const std::string> node_ips) {
  if (active.load()) {
    remove_kill_switch_rules();
    active.store(false);
  }
  if (auto added =
          add_kill_switch_rule(kRuleAllowLocalhost, {"action=allow", "remoteip=127.0.0.1,::1"});
      !added) {
    return added;
  }
  if (auto added = add_kill_switch_rule(
          kRuleAllowLan,
          {"action=allow", "remoteip=localsubnet,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16"});
      !added) {
    return added;
  }
  for (std::size_t i = 0; i < node_ips.size(); ++i) {
    if (node_ips[i].empty()) continue;
    if (auto added = add_kill_switch_rule(std::string(kRuleAllowNodePrefix) + std::to_string(i),
                                          {"action=allow", "remoteip=" + node_rule_address(node_ips[i])});
        !added) {
      return added;
    }
  }
  // The block rule goes in last, once everything it must not cut off is allowed.
  if (auto added = add_kill_switch_rule(
          kRuleBlockAll, {"action=block", "remoteip=" + block_all_remoteip(node_ips)});
      !added) {
    return added;
  }
  active.store(true);
  return base::ok();
}

void remove_kill_switch_rules() {
  for (std::string_view suffix :
       {kRuleBlockAll, kRuleAllowLocalhost, kRuleAllowLan, kRuleAllowDns}) {
    (void)delete_kill_switch_rule(suffix);
  }
  for (int i = 0; i < kMaxNodeRulesRemoved; ++i) {
    if (!delete_kill_switch_rule(std::string(kRuleAllowNodePrefix) + std::to_string(i))) break;
  }
}

base::Status check_block_rule_removed() {
  auto output = platform::run_to_completion(
      {.program = platform::system_tool_path("netsh"),
       .args = {"advfirewall", "firewall", "show", "rule", "name=" + rule_name(kRuleBlockAll)}});
  if (output && output->exit_code == kNetshNotFound) return base::ok();
  return base::fail(std::string(kBlockRuleStillThere));
}

void purge_kill_switch_rules(std::chrono::milliseconds limit) {
  const auto started = std::chrono::steady_clock::now();
  auto output = platform::run_to_completion(
      {.program = platform::system_tool_path("powershell"),
       .args = {"-NoProfile", "-NonInteractive", "-Command", purge_script()},
       .timeout = limit});
  // A run that failed only once its time was up was cut off (one that cannot start fails at
  // once): worth a line, since the rules of an earlier run may then stay.
  if (!output && std::chrono::steady_clock::now() - started >= limit) {
    base::log::info(base::log::kTargetLib, std::string(kPurgeCut) + output.error());
  }
  const bool purged = output && output->exit_code == 0;
  if (!purged) remove_kill_switch_rules();
  {
    std::lock_guard lock(ledger().mutex);
    // The fallback deletes fixed names only; what else is left is not known.
    ledger().purged = purged;
    if (purged) ledger().added.clear();
  }
  active.store(false);
}

bool no_kill_switch_rules_in_place() {
  std::lock_guard lock(ledger().mutex);
  return ledger().purged && ledger().added.empty();
}

}  // namespace proxy
