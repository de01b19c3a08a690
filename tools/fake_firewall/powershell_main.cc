// A powershell stand-in that knows only the firewall purge script.
#include <cstdio>

#include "tools/fake_firewall/run_tool.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = fake_firewall::run_firewall_script(args)) return *code;
  std::fprintf(stderr, "this powershell stand-in does not know that command\n");
  return 1;
}
