#include "src/lib/connection_commands.h"

#include "platform/system_info.h"
#include "src/lib/startup_cleanup.h"
#include "src/lib/update_gate.h"
#include "src/proxy_guard/guard_client.h"
#include "src/xray/xray_process.h"
#include "src/xray/xray_query.h"
#include "src/xray/xray_relay.h"

namespace nortwick {
namespace {

using shell::Value;

// The system proxy of a connection points at the core's local inbound.
constexpr const char* kLoopbackHost = "127.0.0.1";

Answer null_or_error(const base::Status& status) {
  if (!status) return base::fail(status.error());
  return Value(nullptr);
}

}  // namespace

// The steps after the gate block on child processes, so they run on the blocking pool and
// leave the runtime's workers free. A core is started only once the start-up clean-up of
// orphan cores is over, which would otherwise take it for one.

base::rt::Task<Answer> cmd_start_vpn(shell::App& app, Args args) {
  if (auto gate = co_await pass_update_gate(args); !gate) co_return base::fail(gate.error());
  const shell::Paths& paths = app.paths();
  auto call = app.runtime().spawn_blocking([&]() -> Answer {
    const std::uint16_t local_port = args.port("localPort");
    // The proxy step would refuse: no core is started for a connection that cannot be made.
    if (!platform::runs_as_desktop_user()) {
      return base::fail(std::string(proxy_guard::kNotDesktopUser));
    }
    wait_for_orphan_cleanup();
    if (auto started = xray::start_xray_on_port(paths, local_port, args.text("config")); !started) {
      return base::fail(started.error());
    }
    // A failed proxy step leaves the core running: the page re-reads the state.
    return null_or_error(proxy_guard::set_system_proxy_guarded(kLoopbackHost, local_port));
  });
  co_return co_await call;
}

base::rt::Task<Answer> cmd_stop_vpn(shell::App& app, Args) {
  auto call = app.runtime().spawn_blocking([]() -> Answer {
    // The core keeps running when the proxy cannot be released, so traffic is not cut while
    // the system still points at it.
    if (auto released = proxy_guard::release_proxy_guard_lease(); !released) {
      return base::fail(released.error());
    }
    return null_or_error(xray::stop_xray_process());
  });
  co_return co_await call;
}

base::rt::Task<Answer> cmd_start_xray(shell::App& app, Args args) {
  if (auto gate = co_await pass_update_gate(args); !gate) co_return base::fail(gate.error());
  const shell::Paths& paths = app.paths();
  co_return co_await app.runtime().spawn_blocking([&] {
    wait_for_orphan_cleanup();
    return null_or_error(
        xray::start_xray_on_port(paths, args.port("localPort"), args.text("config")));
  });
}

base::rt::Task<Answer> cmd_stop_xray(shell::App& app, Args) {
  co_return co_await app.runtime().spawn_blocking(
      [] { return null_or_error(xray::stop_xray_process()); });
}

base::rt::Task<Answer> cmd_restart_xray_process(shell::App& app, Args args) {
  if (auto gate = co_await pass_update_gate(args); !gate) co_return base::fail(gate.error());
  const shell::Paths& paths = app.paths();
  co_return co_await app.runtime().spawn_blocking([&] {
    wait_for_orphan_cleanup();
    return null_or_error(xray::restart_xray_from_config(paths));
  });
}

base::rt::Task<Answer> cmd_get_xray_stats(shell::App& app, Args) {
  const shell::Paths& paths = app.paths();
  co_return co_await app.runtime().spawn_blocking([&]() -> Answer {
    auto stats = xray::query_xray_stats(paths);
    if (!stats) return base::fail(stats.error());
    // The page receives the totals as a string and parses it itself.
    return Value(std::move(*stats));
  });
}

base::rt::Task<Answer> cmd_apply_relay_delta(shell::App& app, Args args) {
  const shell::Paths& paths = app.paths();
  co_return co_await app.runtime().spawn_blocking([&] {
    return null_or_error(
        xray::apply_relay_delta(paths, args.text("removeTagsJson"), args.text("addOutboundsJson")));
  });
}

Answer cmd_is_vpn_running(shell::App&, const Args&) {
  return Value(xray::is_xray_running());
}

Answer cmd_check_xray_health(shell::App&, const Args& args) {
  if (xray::is_xray_running()) return Value(std::string(kHealthRunning));
  if (args.flag("wasRunning")) return Value(std::string(kHealthCrashed));
  return Value(std::string(kHealthStopped));
}

}  // namespace nortwick
