#include "src/proxy/kill_switch.h"

#include <atomic>

#include "base/text.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "src/proxy/block_ranges.h"

namespace proxy {
namespace {

constexpr int kNetshNotFound = 1;

std::atomic<bool> active{false};

std::string rule_name(std::string_view suffix) {
  return std::string(kKillSwitchRulePrefix) + "-" + std::string(suffix);
}

std::string purge_script() {
  return "Get-NetFirewallRule -DisplayName '" + std::string(kKillSwitchRulePrefix) +
         "-*' -ErrorAction SilentlyContinue | Remove-NetFirewallRule -ErrorAction "
         "SilentlyContinue";
}

std::string block_all_remoteip(std::span<const std::string> node_ips) {
  std::vector<platform::IpAddress> nodes;
  for (const auto& entry : node_ips) {
    if (auto address = platform::parse_ip_literal(entry)) nodes.push_back(*address);
  }
  // "localsubnet" of the allow rule means the networks attached right now.
  std::vector<platform::IpPrefix> on_link;
  if (auto prefixes = platform::on_link_prefixes()) on_link = std::move(*prefixes);
  return block_rule_remoteip(nodes, on_link);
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
      platform::run_to_completion({.program = platform::system_tool("netsh"), .args = args});
  if (!output) return base::fail(std::string(kRunNetshFailed) + output.error());
  if (output->exit_code != 0) {
    return base::fail(std::string(kNetshCommandFailed) + base::utf8_lossy(output->err));
  }
  return base::ok();
}

base::Status add_kill_switch_rule(std::string_view suffix, const std::vector<std::string>& args) {
  std::vector<std::string> command = {
      "advfirewall", "firewall",  "add", "rule", "name=" + rule_name(suffix),
      "dir=out",     "enable=yes"};
  command.insert(command.end(), args.begin(), args.end());
  return run_netsh(command);
}

base::Status delete_kill_switch_rule(std::string_view suffix) {
  return run_netsh({"advfirewall", "firewall", "delete", "rule", "name=" + rule_name(suffix)});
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
                                          {"action=allow", "remoteip=" + node_ips[i]});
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
      {.program = platform::system_tool("netsh"),
       .args = {"advfirewall", "firewall", "show", "rule", "name=" + rule_name(kRuleBlockAll)}});
  if (output && output->exit_code == kNetshNotFound) return base::ok();
  return base::fail(std::string(kBlockRuleStillThere));
}

void purge_kill_switch_rules() {
  auto output = platform::run_to_completion(
      {.program = platform::system_tool("powershell"),
       .args = {"-NoProfile", "-NonInteractive", "-Command", purge_script()}});
  if (!output || output->exit_code != 0) remove_kill_switch_rules();
  active.store(false);
}

}  // namespace proxy
