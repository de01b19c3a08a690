#pragma once
// A stand-in for the Windows Firewall's outbound rules, kept in one file under the stand-in
// root, with the command lines of netsh and of the PowerShell purge that the client runs.
//
// Files under <root>/firewall:
//   rules.json          the rules, in the order they were added
//   netsh.log           one JSON array per netsh run: its arguments
//   powershell.log      one JSON array per firewall script run: its arguments
//   fail-add/<name>     an add of rule <name> fails (exit 1, a message on standard error)
//   fail-delete/<name>  a delete of rule <name> fails the same way
//   fail-powershell     the purge script fails (exit 1)
//   record-proxy        every netsh run appends the proxy store's file (one line) to
//                       proxy-at-runs.log, so that a test sees what came before the run
//   deny-elevation      every netsh run fails as it does for a user without administrator
//                       rights: exit 1, the reason on standard output, standard error empty
//
// Runs are not serialised against each other: the client runs its tools one at a time.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace fake_firewall {

struct Rule {
  std::string name;
  std::string dir;     // "in" or "out"
  std::string action;  // "allow" or "block"
  bool enabled = true;
  std::string remoteip;  // "" means any
};

struct ToolOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};

base::Result<std::vector<Rule>> load_rules(const std::filesystem::path& root);

// One netsh run with `args` (after the program name).
ToolOutput run_netsh(const std::filesystem::path& root, const std::vector<std::string>& args);

// One powershell run; nothing when `args` are not the firewall purge script.
std::optional<ToolOutput> run_firewall_script(const std::filesystem::path& root,
                                              const std::vector<std::string>& args);

// Whether outbound traffic to `address` passes, with the system's precedence: an enabled
// outbound block rule that matches wins over any allow rule; otherwise it passes.
base::Result<bool> outbound_allowed(const std::filesystem::path& root, std::string_view address);

}  // namespace fake_firewall
