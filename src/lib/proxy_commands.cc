/*
 * Answers the commands that set or clear the system proxy, switch the kill switch and report the
 * state of both. Setting the proxy and switching the kill switch run on the blocking pool and are
 * awaited; the clear and the queries run directly in the caller. Both kill-switch changes first
 * wait for the start-up rule purge. A failure is answered with its text, a successful change with
 * null.
 */
#include "src/lib/proxy_commands.h"

#include "src/lib/startup_cleanup.h"
#include "src/lib/update_gate.h"
#include "src/proxy/kill_switch.h"
#include "src/proxy/system_proxy.h"
#include "src/proxy_guard/guard_client.h"

namespace nortwick {
namespace {

using shell::Value;

Answer null_or_error(const base::Status& status) {
  if (!status) return base::fail(status.error());
  return Value(nullptr);
}

}  // namespace

base::rt::Task<Answer> cmd_set_proxy(shell::App&, Args args) {
  // Asked first, so a refusal leaves the system proxy untouched.
  if (auto gate = co_await pass_update_gate(args); !gate) co_return base::fail(gate.error());
  base::rt::Runtime& runtime = co_await base::rt::current_runtime();
  const std::string host = args.text("host");
  const std::uint16_t port = args.port("port");
  // The lambda borrows host and port from this coroutine's frame, which stays suspended until the
  // call ends. A call that was not awaited would need copies.
  co_return null_or_error(co_await runtime.spawn_blocking(
      [&] { return proxy_guard::set_system_proxy_guarded(host, port); }));
}

base::rt::Task<Answer> cmd_enable_kill_switch(shell::App&, Args args) {
  base::rt::Runtime& runtime = co_await base::rt::current_runtime();
  const std::uint16_t proxy_port = args.port("proxyPort");
  const std::vector<std::string> node_ips = args.texts("nodeIps");
  co_return null_or_error(co_await runtime.spawn_blocking([&] {
    // The start-up purge would take rules added before it ends out again.
    wait_for_rule_purge();
    return proxy_guard::enable_kill_switch_guarded(node_ips, proxy_port);
  }));
}

base::rt::Task<Answer> cmd_disable_kill_switch(shell::App&, Args) {
  base::rt::Runtime& runtime = co_await base::rt::current_runtime();
  co_return null_or_error(co_await runtime.spawn_blocking([] {
    // What the purge left decides whether any rule of ours can still be there.
    wait_for_rule_purge();
    return proxy_guard::disable_kill_switch_guarded();
  }));
}

// Passes no update gate, so the proxy can still be released while an update is forced.
Answer cmd_clear_proxy(shell::App&, const Args&) {
  return null_or_error(proxy_guard::release_proxy_guard_lease());
}

Answer cmd_is_kill_switch_active(shell::App&, const Args&) {
  return Value(proxy::kill_switch_active());
}

Answer cmd_is_system_proxy_enabled(shell::App&, const Args&) {
  auto enabled = proxy::is_system_proxy_enabled();
  if (!enabled) return base::fail(enabled.error());
  return Value(*enabled);
}

Answer cmd_get_system_proxy_info(shell::App&, const Args&) {
  auto info = proxy::get_system_proxy_info();
  if (!info) return base::fail(info.error());
  return proxy::to_json(*info);
}

}  // namespace nortwick
