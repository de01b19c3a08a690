#pragma once
// The firewall kill switch: outbound rules that allow the computer itself, the local
// networks and the node addresses, and one rule that blocks the rest. Rules are added and
// removed with netsh, purged at start-up with PowerShell. No lock here: the guard client
// holds the owner lock around the changes.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace proxy {

inline constexpr std::string_view kKillSwitchRulePrefix = "Nortwick-KS";
inline constexpr std::string_view kRuleAllowLocalhost = "Allow-Localhost";
inline constexpr std::string_view kRuleAllowLan = "Allow-LAN";
inline constexpr std::string_view kRuleAllowNodePrefix = "Allow-Node-";
inline constexpr std::string_view kRuleBlockAll = "Block-All";
inline constexpr std::string_view kRuleAllowDns = "Allow-DNS";
inline constexpr int kMaxNodeRulesRemoved = 20;

inline constexpr std::string_view kRunNetshFailed = "执行 netsh 失败: ";
inline constexpr std::string_view kNetshCommandFailed = "netsh 命令失败: ";
inline constexpr std::string_view kBlockRuleStillThere = "Kill Switch 规则删除失败";
inline constexpr std::string_view kInvalidNodeAddress = "无效的节点地址: ";
inline constexpr std::string_view kPurgeCut = "[startup-cleanup] Kill Switch 规则清理超时，改用固定名称删除: ";

// True while this run's block rule is in place.
bool kill_switch_active();
void clear_kill_switch_active();

// Every non-empty entry must be one IPv4 or IPv6 address literal.
base::Status check_node_addresses(std::span<const std::string> node_ips);

// The local proxy port is handed over by the caller; no rule uses it.
base::Status apply_kill_switch_rules(std::uint16_t proxy_port,
                                     std::span<const std::string> node_ips);

// Deletes the fixed rules and the node rules up to the first gap; never fails.
void remove_kill_switch_rules();

// After a removal: fails unless netsh reports that the block rule is not found.
base::Status check_block_rule_removed();

// How long the purge's PowerShell may run before it is ended and the fixed-name removal runs.
inline constexpr std::chrono::milliseconds kPurgeTimeLimit{30'000};

// Removes every rule whose name starts with the prefix and a hyphen; never fails and leaves
// the flag clear. A PowerShell that outlives `limit` is ended, logged, and the fixed names are
// removed instead.
void purge_kill_switch_rules(std::chrono::milliseconds limit = kPurgeTimeLimit);

// True when no rule of ours can be in the firewall: a purge has removed whatever earlier runs
// left, and every rule this run tried to add since has been deleted again. Until a purge
// succeeds, rules of an earlier run may still be there.
bool no_kill_switch_rules_in_place();

base::Status add_kill_switch_rule(std::string_view suffix, const std::vector<std::string>& args);
base::Status delete_kill_switch_rule(std::string_view suffix);
base::Status run_netsh(const std::vector<std::string>& args);

}  // namespace proxy
