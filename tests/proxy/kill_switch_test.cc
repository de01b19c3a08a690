// The kill switch against the fake netsh and powershell: rule order and arguments, stop
// rules, failures, the purge and its fallback, and what the block rule lets through.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/json.h"
#include "src/proxy/block_ranges.h"
#include "src/proxy/kill_switch.h"
#include "tests/support/sandbox.h"
#include "tools/fake_firewall/fake_firewall.h"

namespace {

using testing_support::Sandbox;

// Runs each test against a sandbox of its own, where the fake netsh and powershell keep their
// rules, logs and failure switches under one firewall folder. Tests drive the proxy functions,
// then read that folder through the helpers below. Whether the switch is active is asked without
// naming a sandbox, so that state outlives a test within one process and SetUp has to reset it.
class KillSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment comes first: the purge on the next line has to reach this sandbox's fakes.
    sandbox_.apply_environment();
    proxy::purge_kill_switch_rules();  // a clear flag to start from
    std::filesystem::remove(firewall() / "powershell.log");
  }
  std::filesystem::path firewall() const { return sandbox_.host_root() / "firewall"; }
  // The file's presence is the switch, so its content is empty, and it stays in force until a test
  // deletes it. An empty kind puts the file straight into the firewall folder, as for
  // "fail-powershell".
  void inject(const char* kind, const std::string& name) {
    testing_support::write_file(firewall() / kind / name, "");
  }
  // The rule names of each netsh run so far, e.g. "add Nortwick-KS-Allow-LAN".
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::istringstream log(testing_support::read_file(firewall() / "netsh.log"));
    for (std::string line; std::getline(log, line);) {
      // Each log line is a JSON array of arguments. In
      // ["advfirewall","firewall","add","rule","name=Nortwick-KS-Allow-LAN"] index 2 is the verb
      // and index 4 the name, whose first five characters, "name=", are cut off.
      auto args = base::json::parse(line)->as_array();
      out.push_back(args[2].as_string() + " " + args[4].as_string().substr(5));
    }
    // Reading uses the log up, so the next call returns just the runs made after this one.
    std::filesystem::remove(firewall() / "netsh.log");
    return out;
  }
  std::vector<std::string> rule_names() {
    std::vector<std::string> names;
    const auto rules = fake_firewall::load_rules(sandbox_.host_root());
    // Names keep the order in which the fake stored the rules, which the expectations compare as
    // well.
    for (const auto& rule : *rules) names.push_back(rule.name);
    return names;
  }
  bool passes(const char* address) {
    return *fake_firewall::outbound_allowed(sandbox_.host_root(), address);
  }

  Sandbox sandbox_;
};

TEST_F(KillSwitchTest, RulesInOrderAndOnlyAllowedAddressesPass) {
  // The empty string in the middle gets no rule but still uses up its index, so the rules are
  // Node-0 and Node-2, with no Node-1.
  const std::vector<std::string> nodes = {"198.51.100.7", "", "2001:db8::7"};
  ASSERT_TRUE(proxy::apply_kill_switch_rules(10808, nodes));
  EXPECT_TRUE(proxy::kill_switch_active());
  const std::vector<std::string> added = {
      "add Nortwick-KS-Allow-Localhost", "add Nortwick-KS-Allow-LAN",
      "add Nortwick-KS-Allow-Node-0", "add Nortwick-KS-Allow-Node-2", "add Nortwick-KS-Block-All"};
  // This also shows that a first start deletes nothing: with the flag clear, the log holds adds
  // alone.
  EXPECT_EQ(runs(), added);
  auto rules = *fake_firewall::load_rules(sandbox_.host_root());
  EXPECT_EQ(rules[0].remoteip, "127.0.0.1,::1");
  EXPECT_EQ(rules[1].remoteip, "localsubnet,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16");
  EXPECT_EQ(rules[2].remoteip, "198.51.100.7");

  struct Case {
    const char* address;
    bool passes;
  };
  const Case cases[] = {
      {"198.51.100.7", true},  {"2001:db8::7", true}, {"127.0.0.1", true},
      {"::1", true},           {"10.1.2.3", true},    {"172.20.0.1", true},
      {"192.168.5.5", true},   {"169.254.1.1", true}, {"fe80::1", true},
      {"198.51.100.8", false}, {"8.8.8.8", false},    {"2001:db8::8", false},
      {"172.32.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(passes(c.address), c.passes) << c.address;

  // Turning it on again first takes the old rules out.
  ASSERT_TRUE(proxy::apply_kill_switch_rules(10808, std::vector<std::string>{}));
  auto again = runs();
  // Guards the end() - 3 below, which would reach before the start of a shorter list.
  ASSERT_GE(again.size(), 3u);
  // Just the first delete and the last three adds are pinned; the deletes between them are left
  // open.
  EXPECT_EQ(again.front(), "delete Nortwick-KS-Block-All");
  EXPECT_EQ(std::vector<std::string>(again.end() - 3, again.end()),
            (std::vector<std::string>{"add Nortwick-KS-Allow-Localhost",
                                      "add Nortwick-KS-Allow-LAN", "add Nortwick-KS-Block-All"}));
}

TEST_F(KillSwitchTest, AnIpv4MappedNodeIsAllowedAsItsIpv4Address) {
  ASSERT_TRUE(proxy::apply_kill_switch_rules(10808, std::vector<std::string>{"::ffff:203.0.113.9"}));
  auto rules = *fake_firewall::load_rules(sandbox_.host_root());
  // Four rules: localhost, LAN, one node and the block rule, which puts the node at index 2.
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[2].remoteip, "203.0.113.9");
  EXPECT_TRUE(passes("203.0.113.9"));
  EXPECT_FALSE(passes("203.0.113.10"));
}

TEST_F(KillSwitchTest, RemovalStopsAtTheFirstMissingNodeRule) {
  ASSERT_TRUE(
      proxy::apply_kill_switch_rules(1, std::vector<std::string>{"192.0.2.1", "", "192.0.2.3"}));
  // Throws away the log of the adds, so that the next call lists the removal's runs alone.
  runs();
  proxy::remove_kill_switch_rules();
  // The block rule goes first, so it never stands without the allow rules beside it. Node rules
  // are then deleted by counting up until one is missing: Node-0 goes, Node-1 was never added, and
  // the count ends there with Node-2 still in place.
  EXPECT_EQ(runs(), (std::vector<std::string>{
                        "delete Nortwick-KS-Block-All", "delete Nortwick-KS-Allow-Localhost",
                        "delete Nortwick-KS-Allow-LAN", "delete Nortwick-KS-Allow-DNS",
                        "delete Nortwick-KS-Allow-Node-0", "delete Nortwick-KS-Allow-Node-1"}));
  EXPECT_EQ(rule_names(), std::vector<std::string>{"Nortwick-KS-Allow-Node-2"});
  // The check concerns the block rule alone, so the leftover allow rule does not make it fail.
  EXPECT_TRUE(proxy::check_block_rule_removed());
}

TEST_F(KillSwitchTest, FailuresAreReportedAndNothingIsUndone) {
  inject("fail-add", "Nortwick-KS-Block-All");
  // The message is a fixed prefix followed by what netsh printed, including its line end.
  EXPECT_EQ(proxy::apply_kill_switch_rules(1, std::vector<std::string>{}).error(),
            "netsh 命令失败: injected failure: add Nortwick-KS-Block-All\n");
  EXPECT_FALSE(proxy::kill_switch_active());
  // The allow rules added before the failure stay; a failed start does not roll back.
  EXPECT_EQ(rule_names(),
            (std::vector<std::string>{"Nortwick-KS-Allow-Localhost", "Nortwick-KS-Allow-LAN"}));

  std::filesystem::remove_all(firewall() / "fail-add");
  ASSERT_TRUE(proxy::apply_kill_switch_rules(1, std::vector<std::string>{}));
  inject("fail-delete", "Nortwick-KS-Block-All");
  proxy::remove_kill_switch_rules();
  // The removal itself hands back no error here; a block rule that survived shows up through this
  // separate check.
  EXPECT_EQ(proxy::check_block_rule_removed().error(), "Kill Switch 规则删除失败");
  EXPECT_FALSE(passes("8.8.8.8"));

  // Without administrator rights netsh says why on standard output alone.
  std::filesystem::remove_all(firewall() / "fail-delete");
  // With the injected failure gone, this takes out the rules that the failed delete left, before
  // elevation is denied.
  proxy::remove_kill_switch_rules();
  testing_support::write_file(firewall() / "deny-elevation", "");
  EXPECT_EQ(proxy::apply_kill_switch_rules(1, std::vector<std::string>{}).error(),
            "netsh 命令失败: The requested operation requires elevation (Run as administrator).");
  std::filesystem::remove(firewall() / "deny-elevation");

  ::setenv("PATH", (sandbox_.root() / "empty").c_str(), 1);
  // PATH now names a folder without netsh, so the program cannot be started at all. That gets a
  // different prefix from a netsh that ran and failed, and carries the system's error.
  EXPECT_EQ(proxy::apply_kill_switch_rules(1, std::vector<std::string>{}).error(),
            "执行 netsh 失败: No such file or directory (os error 2)");
  // When netsh cannot be asked, the rule counts as still there.
  EXPECT_EQ(proxy::check_block_rule_removed().error(), "Kill Switch 规则删除失败");
}

TEST_F(KillSwitchTest, PurgeRemovesEveryPrefixedRuleOrFallsBack) {
  for (const char* name : {"Nortwick-KS-Old", "Nortwick-KS-Block-All", "NortwickX", "Other"}) {
    // Rules are put in through the fake directly, so the code under test has no record of them, as
    // after an earlier run.
    fake_firewall::run_netsh(sandbox_.host_root(),
                             {"advfirewall", "firewall", "add", "rule", std::string("name=") + name,
                              "dir=out", "action=block"});
  }
  inject("", "fail-powershell");
  proxy::purge_kill_switch_rules();
  // With powershell failing, the fallback deletes by known names: Block-All goes, while Old stays
  // although it has the prefix.
  EXPECT_EQ(rule_names(), (std::vector<std::string>{"Nortwick-KS-Old", "NortwickX", "Other"}));
  std::filesystem::remove(firewall() / "fail-powershell");
  proxy::purge_kill_switch_rules();
  // The working purge matches on the prefix "Nortwick-KS-", which NortwickX lacks.
  EXPECT_EQ(rule_names(), (std::vector<std::string>{"NortwickX", "Other"}));
  EXPECT_FALSE(proxy::kill_switch_active());
}

TEST_F(KillSwitchTest, KnowsWhetherAnyRuleOfOursCanBeInPlace) {
  EXPECT_TRUE(proxy::no_kill_switch_rules_in_place());  // purged, nothing added since
  ASSERT_TRUE(proxy::apply_kill_switch_rules(1, std::vector<std::string>{"192.0.2.1"}));
  // False means that a rule may be in place, not that one surely is; the cases below turn on that
  // doubt.
  EXPECT_FALSE(proxy::no_kill_switch_rules_in_place());
  proxy::remove_kill_switch_rules();
  EXPECT_TRUE(proxy::no_kill_switch_rules_in_place());

  // A node rule behind a gap outlives the removal.
  ASSERT_TRUE(
      proxy::apply_kill_switch_rules(1, std::vector<std::string>{"192.0.2.1", "", "192.0.2.3"}));
  proxy::remove_kill_switch_rules();
  EXPECT_FALSE(proxy::no_kill_switch_rules_in_place());
  proxy::purge_kill_switch_rules();
  EXPECT_TRUE(proxy::no_kill_switch_rules_in_place());

  // A failed add may have left its rule, and a failed delete did not take it out.
  inject("fail-add", "Nortwick-KS-Allow-LAN");
  EXPECT_FALSE(proxy::apply_kill_switch_rules(1, std::vector<std::string>{}));
  std::filesystem::remove_all(firewall() / "fail-add");
  inject("fail-delete", "Nortwick-KS-Allow-Localhost");
  // Localhost was added before the LAN add failed, and now its delete fails too, so the answer has
  // to stay false.
  proxy::remove_kill_switch_rules();
  EXPECT_FALSE(proxy::no_kill_switch_rules_in_place());
  std::filesystem::remove_all(firewall() / "fail-delete");

  // The purge's fallback deletes fixed names only: what an earlier run left is unknown.
  inject("", "fail-powershell");
  proxy::purge_kill_switch_rules();
  EXPECT_FALSE(proxy::no_kill_switch_rules_in_place());
  std::filesystem::remove(firewall() / "fail-powershell");
}

TEST(NodeAddresses, OnlyAddressLiterals) {
  const std::vector<std::string> good = {"1.2.3.4", "", "::1", "2001:db8::1"};
  // An empty entry is accepted, since it merely holds an index and gets no rule.
  EXPECT_TRUE(proxy::check_node_addresses(good));
  // Each of these is near an address without being a plain literal. The comma matters because
  // remoteip takes comma-separated lists, so such an entry would open the rule to a second
  // address.
  for (const char* bad :
       {"1.2.3.4 ", "1.2.3", "node.example", "1.2.3.4/24", "[::1]", "1.2.3.4,5.6.7.8"}) {
    const std::vector<std::string> list = {"1.2.3.4", bad};
    EXPECT_EQ(proxy::check_node_addresses(list).error(), std::string("无效的节点地址: ") + bad);
  }
  // A NUL inside the text would end it early for the system's parser and for netsh.
  const std::string with_nul("127.0.0.1\0junk", 14);
  EXPECT_FALSE(proxy::check_node_addresses(std::vector<std::string>{with_nul}).has_value());
}

TEST(BlockRuleRanges, ComplementOfTheAllowedSet) {
  const platform::IpPrefix link{*platform::parse_ip_literal("203.0.113.9"), 24};
  EXPECT_EQ(proxy::block_rule_remoteip({}, std::span(&link, 1)),
            "0.0.0.0-9.255.255.255,11.0.0.0-127.0.0.0,127.0.0.2-169.253.255.255,"
            "169.255.0.0-172.15.255.255,172.32.0.0-192.167.255.255,192.169.0.0-203.0.112.255,"
            "203.0.114.0-255.255.255.255,::,::2-fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff,"
            "fec0::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
}

}  // namespace
