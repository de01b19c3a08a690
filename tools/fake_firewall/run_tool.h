#pragma once
// Writes a tool's output to our standard streams and answers its exit code.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"

#include "tools/fake_firewall/fake_firewall.h"

namespace fake_firewall {

inline int emit(const ToolOutput& output) {
  std::fwrite(output.out.data(), 1, output.out.size(), stdout);
  std::fwrite(output.err.data(), 1, output.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return output.exit_code;
}

// The entry of a powershell stand-in: runs the firewall script of `args` on the stand-in root
// and answers its exit code; nothing when `args` are not a firewall script.
inline std::optional<int> run_firewall_script(const std::vector<std::string>& args) {
  auto root = platform::host_root();
  if (!root) return std::nullopt;
  auto output = run_firewall_script(*root, args);
  if (!output) return std::nullopt;
  return emit(*output);
}

}  // namespace fake_firewall
