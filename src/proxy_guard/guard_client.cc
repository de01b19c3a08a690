#include "src/proxy_guard/guard_client.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/logger.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/process_watch.h"
#include "platform/system_info.h"
#include "platform/system_tools.h"
#include "proxy_common/owner_lock.h"
#include "proxy_common/system_proxy.h"
#include "src/proxy/kill_switch.h"
#include "src/proxy/system_proxy.h"

namespace proxy_guard {
namespace {

using proxy_common::Lease;
using proxy_common::OwnerLock;

constexpr std::chrono::seconds kGuardReadyWait{5};
constexpr std::size_t kReadyReadBuffer = 8192;
constexpr std::string_view kReadyLine = "ready\n";
constexpr std::string_view kGuardProgram = "tidemark-proxy-guard";
// A guard that ended under a held lease is started again at once; one that will not start is
// tried a few times more, a pause between tries, and then left to the next guarded change.
constexpr int kGuardRestartAttempts = 5;
constexpr std::chrono::seconds kGuardRestartPause{2};

struct ProxyGuardState {
  std::filesystem::path lease_path;
  std::filesystem::path guard_exe;
  std::string owner;
  std::mutex child_mutex;
  std::optional<platform::Child> child;  // the guard last started and found ready
  std::mutex listener_mutex;
  std::function<void()> restarted_listener;  // guarded by listener_mutex
};

std::mutex init_mutex;
std::unique_ptr<ProxyGuardState> state_cell;
std::atomic<ProxyGuardState*> state_ptr{nullptr};
std::atomic<bool> quitting{false};

ProxyGuardState* state() {
  return state_ptr.load();
}

base::Result<platform::Child> spawn_proxy_guard(const ProxyGuardState& state, bool breakaway) {
  platform::SpawnOptions options;
  options.stdin_mode = platform::Stdio::kNull;
  options.stdout_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kNull;
  // Breaking away means a session of its own: nothing aimed at our group or terminal
  // reaches the guard. Without it the guard still gets a process group of its own.
  options.new_session = breakaway;
  options.new_process_group = true;
  return platform::spawn({.program = state.guard_exe,
                          .args = {std::to_string(platform::current_process_id()), state.owner,
                                   base::path_to_os_text(state.lease_path)}},
                         options);
}

// Runs on its own thread: true when the first line is exactly "ready\n".
void guard_ready_reader(platform::Pipe pipe, std::shared_ptr<std::promise<bool>> sender) {
  std::string bytes;
  bool failed = false;
  while (bytes.find('\n') == std::string::npos) {
    auto chunk = pipe.read_some(kReadyReadBuffer);
    if (!chunk) {
      failed = true;
      break;
    }
    if (chunk->empty()) break;
    bytes += *chunk;
  }
  if (const auto newline = bytes.find('\n'); newline != std::string::npos) {
    bytes.resize(newline + 1);
  }
  const bool ready = !failed && base::is_valid_utf8(bytes) && bytes == kReadyLine;
  pipe.close();
  sender->set_value(ready);
}

// No ';', '=', '[', ']', white space or control character: such a host would turn the proxy
// into a per-protocol list or leave one that nothing can release.
bool usable_proxy_host(std::string_view host) {
  if (host.empty() || host.size() > kMaxProxyHostBytes || !base::is_valid_utf8(host)) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const auto byte = static_cast<unsigned char>(host[i]);
    if (byte < 0x20 || byte == 0x7F || host[i] == ';' || host[i] == '=' || host[i] == '[' ||
        host[i] == ']') {
      return false;
    }
    if ((byte & 0xC0) == 0x80) continue;  // inside a code point
    std::size_t end = i + 1;
    while (end < host.size() && (static_cast<unsigned char>(host[end]) & 0xC0) == 0x80) ++end;
    const std::string_view code_point = host.substr(i, end - i);
    if (base::trim_unicode_whitespace(code_point).empty()) return false;
    // C1 controls, U+0080 to U+009F.
    if (byte == 0xC2 && code_point.size() == 2 &&
        static_cast<unsigned char>(code_point[1]) < 0xA0) {
      return false;
    }
  }
  return true;
}

// The own lease, or a new one; the kill-switch state passes on only from an own lease.
Lease build_lease(std::string_view owner, const std::optional<Lease>& previous,
                  std::string_view host, std::uint16_t port) {
  return Lease{.owner = std::string(owner),
               .host = std::string(host),
               .port = port,
               .kill_switch = previous && previous->owner == owner && previous->kill_switch};
}

bool is_own(const std::optional<Lease>& lease, const ProxyGuardState& state) {
  return lease && lease->owner == state.owner;
}

// The frame of every guarded change: the guard first when asked for (its mutex released
// before the owner lock is taken), then the owner lock and the lease, then `body`.
template <class Body>
base::Status guarded(bool start_guard, Body&& body) {
  ProxyGuardState* current = state();
  if (current == nullptr) return base::fail(std::string(kGuardNotInitialised));
  if (start_guard) {
    if (auto running = ensure_guard_running(); !running) return running;
  }
  auto lock = proxy_common::acquire_proxy_owner_lock(current->lease_path);
  if (!lock) return base::fail(lock.error());
  auto lease = proxy_common::read_lease_file(*lock);
  if (!lease) return base::fail(lease.error());
  return body(*current, *lock, *lease);
}

// True when the lease on disk is this instance's. Read without the owner lock: the lease is
// replaced whole, and a change under way starts the guard itself.
bool own_lease_held(const ProxyGuardState& state) {
  auto bytes = platform::read_file_if_exists(state.lease_path);
  if (!bytes || !*bytes) return false;
  auto lease = proxy_common::read_lease_json(**bytes);
  return lease && lease->owner == state.owner;
}

void restart_guard_after_end(ProxyGuardState& state) {
  for (int attempt = 1; attempt <= kGuardRestartAttempts; ++attempt) {
    if (is_quitting() || !own_lease_held(state)) return;
    if (attempt == 1) {
      base::log::warn(base::log::kTargetProxyGuard,
                      "[proxy-guard] the guard ended while the lease is held; starting it again");
    }
    if (auto running = ensure_guard_running(); running) {
      std::function<void()> listener;
      {
        std::lock_guard lock(state.listener_mutex);
        listener = state.restarted_listener;
      }
      if (listener) listener();
      return;
    } else {
      base::log::warn(base::log::kTargetProxyGuard,
                      "[proxy-guard] the guard could not be started again (try " +
                          std::to_string(attempt) + "): " + running.error());
    }
    if (attempt < kGuardRestartAttempts) std::this_thread::sleep_for(kGuardRestartPause);
  }
  base::log::warn(base::log::kTargetProxyGuard,
                  "[proxy-guard] no guard runs; the next proxy change starts one");
}

// Holds a guard that reported ready until it ends. The guard outlives nothing of ours on
// purpose, so its end while we run means it was killed or failed.
void watch_guard(platform::ProcessWatch watch) {
  (void)watch.wait();
  watch.close();
  if (ProxyGuardState* current = state()) restart_guard_after_end(*current);
}

void start_guard_watch(const platform::Child& child) {
  auto watch = platform::ProcessWatch::open(static_cast<std::uint32_t>(child.pid()));
  if (!watch) {
    base::log::warn(base::log::kTargetProxyGuard,
                    "[proxy-guard] the guard's end cannot be watched: " + watch.error());
    return;
  }
  try {
    std::thread(watch_guard, std::move(*watch)).detach();
  } catch (const std::system_error&) {
    base::log::warn(base::log::kTargetProxyGuard,
                    "[proxy-guard] the guard's end cannot be watched");
  }
}

}  // namespace

base::Status init_proxy_guard(const shell::Paths& paths) {
  auto data_dir = paths.app_data_dir();
  if (!data_dir) return base::fail(data_dir.error());
  if (auto made = platform::create_private_dirs(*data_dir); !made) return made;
  auto resource_dir = paths.resource_dir();
  if (!resource_dir) return base::fail(resource_dir.error());

  auto made = std::make_unique<ProxyGuardState>();
  made->guard_exe = *resource_dir / "bin" / platform::executable_file_name(kGuardProgram);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return base::fail("the system clock is before 1970");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  const unsigned __int128 nanoseconds =
      static_cast<unsigned __int128>(seconds.count()) * 1'000'000'000u +
      static_cast<unsigned __int128>(nanos.count());
  made->lease_path = *data_dir / std::string(proxy_common::kLeaseFileName);
  made->owner = proxy_common::make_owner_token(
      static_cast<std::uint32_t>(platform::current_process_id()), nanoseconds);

  std::lock_guard lock(init_mutex);
  if (state_cell) return base::fail(std::string(kGuardAlreadyInitialised));
  state_cell = std::move(made);
  state_ptr.store(state_cell.get());
  return base::ok();
}

base::Status ensure_guard_running() {
  ProxyGuardState* current = state();
  if (current == nullptr) return base::fail(std::string(kGuardNotInitialised));
  std::lock_guard lock(current->child_mutex);
  if (current->child) {
    auto exited = current->child->try_wait();
    if (!exited) return base::fail(exited.error());
    if (!exited->has_value()) return base::ok();  // a running guard is trusted
  }

  auto child = spawn_proxy_guard(*current, true);
  if (!child) child = spawn_proxy_guard(*current, false);
  if (!child) return base::fail(std::string(kGuardStartFailed) + child.error());
  if (!child->stdout_pipe().is_open()) return base::fail(std::string(kGuardNoReadyChannel));

  auto sender = std::make_shared<std::promise<bool>>();
  std::future<bool> receiver = sender->get_future();
  bool reading = true;
  try {
    std::thread(guard_ready_reader, std::move(child->stdout_pipe()), sender).detach();
  } catch (const std::system_error&) {
    reading = false;  // no thread to read with: the guard cannot be known to be ready
  }

  if (reading && receiver.wait_for(kGuardReadyWait) == std::future_status::ready &&
      receiver.get()) {
    base::log::info(base::log::kTargetProxyGuard,
                    "[proxy-guard] ready pid=" + std::to_string(child->pid()));
    start_guard_watch(*child);
    current->child = std::move(*child);
    return base::ok();
  }
  (void)child->terminate();
  (void)child->wait();
  return base::fail(std::string(kGuardNotReady));
}

base::Status set_system_proxy_guarded(std::string_view host, std::uint16_t port) {
  if (!usable_proxy_host(host) || port == 0) {
    return base::fail(std::string(kInvalidProxyAddress) + std::string(host) + ":" +
                      std::to_string(port));
  }
  if (!platform::runs_as_desktop_user()) return base::fail(std::string(kNotDesktopUser));
  return guarded(true,
                 [&](ProxyGuardState& current, const OwnerLock& lock,
                     const std::optional<Lease>& lease) -> base::Status {
                   // The dial-up and VPN entries are set too; the lease names them first.
                   Lease next = build_lease(current.owner, lease, host, port);
                   next.connections = proxy_common::dial_up_connections_or({});
                   if (auto written = proxy_common::write_lease_file(lock, next); !written) {
                     return written;
                   }
                   return proxy::set_system_proxy(host, port, next.connections);
                 });
}

base::Status enable_kill_switch_guarded(std::span<const std::string> node_ips,
                                        std::uint16_t proxy_port) {
  const auto refuse_quitting = [] { return base::fail(std::string(kQuittingNoKillSwitch)); };
  if (is_quitting()) return refuse_quitting();
  if (auto checked = proxy::check_node_addresses(node_ips); !checked) return checked;
  return guarded(
      true,
      [&](ProxyGuardState& current, const OwnerLock& lock,
          const std::optional<Lease>& lease) -> base::Status {
        if (is_quitting()) return refuse_quitting();
        Lease next = is_own(lease, current) ? *lease : build_lease(current.owner, lease, "", 0);
        next.kill_switch = true;
        if (auto written = proxy_common::write_lease_file(lock, next); !written) return written;
        if (auto applied = proxy::apply_kill_switch_rules(proxy_port, node_ips); !applied) {
          return applied;
        }
        // The exit clean-up may have looked at the flag before the rules went in: take them
        // out again rather than leave a block rule behind a program that is ending.
        if (is_quitting()) {
          proxy::remove_kill_switch_rules();
          proxy::clear_kill_switch_active();
          return refuse_quitting();
        }
        return base::ok();
      });
}

base::Status disable_kill_switch_guarded() {
  return guarded(false,
                 [&](ProxyGuardState& current, const OwnerLock& lock,
                     const std::optional<Lease>& lease) -> base::Status {
                   // Nothing of ours in the firewall, the switch and the lease both off: no
                   // netsh run could change the answer, and a disconnect need not wait for one.
                   const bool lease_says_on = is_own(lease, current) && lease->kill_switch;
                   if (!proxy::kill_switch_active() && !lease_says_on &&
                       proxy::no_kill_switch_rules_in_place()) {
                     return base::ok();
                   }
                   proxy::remove_kill_switch_rules();
                   if (auto gone = proxy::check_block_rule_removed(); !gone) return gone;
                   proxy::clear_kill_switch_active();
                   if (!is_own(lease, current)) return base::ok();
                   Lease next = *lease;
                   next.kill_switch = false;
                   return proxy_common::write_lease_file(lock, next);
                 });
}

base::Status release_proxy_guard_lease() {
  return guarded(
      false,
      [&](ProxyGuardState& current, const OwnerLock& lock,
          const std::optional<Lease>& lease) -> base::Status {
        if (!is_own(lease, current)) return base::ok();
        if (auto released = proxy_common::release_system_proxy_if_owned(
                lease->host, lease->port, proxy_common::dial_up_connections_or(lease->connections));
            !released) {
          return released;
        }
        // With the kill switch on, the rules are still in place; the lease lets the next
        // start-up purge them.
        if (lease->kill_switch) return base::ok();
        return proxy_common::remove_lease_file(lock);
      });
}

base::Result<bool> cleanup_stale_proxy(std::span<const std::uint16_t> ports) {
  ProxyGuardState* current = state();
  if (current == nullptr) return base::fail(std::string(kGuardNotInitialised));
  auto lock = proxy_common::acquire_proxy_owner_lock(current->lease_path);
  if (!lock) return base::fail(lock.error());

  auto bytes = platform::read_file_if_exists(current->lease_path);
  if (!bytes) return base::fail(bytes.error());
  bool unserved_cleared = false;
  if (*bytes) {
    auto lease = proxy_common::read_lease_json(**bytes);
    if (!lease) {
      // A damaged lease names nobody; left in place it would block every later change.
      base::log::info(base::log::kTargetLib,
                      "[startup-cleanup] 系统代理残留检查失败: " + lease.error());
      if (auto removed = proxy_common::remove_lease_file(*lock); !removed) {
        return base::fail(removed.error());
      }
      // Nor can it say which port our core had: a loopback proxy that nothing serves any more
      // goes too, whatever its port.
      auto cleared = proxy::clear_system_proxy_if_unserved_local();
      if (!cleared) return base::fail(cleared.error());
      unserved_cleared = *cleared;
    } else {
      if (auto released = proxy_common::release_system_proxy_if_owned(
              lease->host, lease->port, proxy_common::dial_up_connections_or(lease->connections));
          !released) {
        return base::fail(released.error());
      }
      if (lease->kill_switch) proxy::purge_kill_switch_rules();
      if (auto removed = proxy_common::remove_lease_file(*lock); !removed) {
        return base::fail(removed.error());
      }
    }
  }
  auto cleared = proxy::clear_system_proxy_if_local(ports);
  if (!cleared) return cleared;
  return *cleared || unserved_cleared;
}

void set_guard_restarted_listener(std::function<void()> listener) {
  if (ProxyGuardState* current = state()) {
    std::lock_guard lock(current->listener_mutex);
    current->restarted_listener = std::move(listener);
  }
}

void mark_quitting() {
  quitting.store(true);
}

bool is_quitting() {
  return quitting.load();
}

}  // namespace proxy_guard
