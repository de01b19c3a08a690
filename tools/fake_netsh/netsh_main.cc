// A netsh stand-in for the outbound firewall rules (see tools/fake_firewall).
#include <cstdio>

#include "platform/env.h"
#include "tools/fake_firewall/run_tool.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto root = platform::host_root();
  if (!root) {
    std::fprintf(stderr, "%s\n", root.error().c_str());
    return 1;
  }
  return fake_firewall::emit(fake_firewall::run_netsh(*root, args));
}
