// Plays a client that dies with the system proxy set: points the proxy at 127.0.0.1:PORT
// through WinINet, writes its lease under the owner lock, starts the real guard, waits for its
// readiness line and ends without cleaning up. Arguments: guard path, lease path, port.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/text.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "proxy_common/owner_lock.h"
#include "proxy_common/system_proxy.h"

int main(int argc, char** argv) {
  const auto args = platform::program_arguments(argc, argv);
  if (args.size() != 3) return 2;
  const auto guard = base::path_from_os_text(args[0]);
  const auto lease_path = base::path_from_os_text(args[1]);
  const auto port = static_cast<std::uint16_t>(std::stoi(args[2]));
  const std::string owner = std::to_string(platform::current_process_id()) + "-1";

  platform::SpawnOptions options;
  options.stdout_mode = platform::Stdio::kPipe;
  options.new_session = true;
  options.new_process_group = true;
  auto child = platform::spawn(
      {.program = guard, .args = {std::to_string(platform::current_process_id()), owner, args[1]}},
      options);
  if (!child) {
    std::fprintf(stderr, "spawn: %s\n", child.error().c_str());
    return 3;
  }
  auto ready = child->stdout_pipe().read_line(std::chrono::seconds(10));
  if (!ready || *ready != "ready") {
    std::fprintf(stderr, "no ready line: %s\n", ready ? ready->c_str() : ready.error().c_str());
    return 4;
  }

  auto lock = proxy_common::acquire_proxy_owner_lock(lease_path);
  if (!lock) return 5;
  if (!proxy_common::write_lease_file(
          *lock, {.owner = owner, .host = "127.0.0.1", .port = port, .kill_switch = false})) {
    return 6;
  }
  if (auto set = proxy_common::write_system_proxy({.host = "127.0.0.1",
                                                   .bypass = "localhost;127.*;<local>",
                                                   .port = port,
                                                   .enabled = true});
      !set) {
    // Wine stores the options but refuses the refresh notification; Windows takes both.
    const bool only_the_notification = set.error().starts_with(proxy_common::kNotifyProxyFailed) &&
                                       set.error().ends_with("(os error 12018)");
    std::fprintf(stderr, "set: %s\n", set.error().c_str());
    if (!only_the_notification) return 7;
  }
  std::printf("set\n");
  std::fflush(stdout);
  // Ends with the lock held and the lease in place, as a crash would leave them.
  std::_Exit(0);
}
