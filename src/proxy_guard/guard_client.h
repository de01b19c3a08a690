#pragma once
// The client side of the proxy guard: the guard state, the guard program and its readiness,
// and every change of the system proxy and of the kill switch, made in one order under the
// owner lock with the lease kept in step, so that a client that dies leaves behind exactly
// what the guard needs to undo. Also the release on disconnect and at exit, and the clean-up
// after an earlier run at start-up.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/paths.h"

namespace proxy_guard {

inline constexpr std::string_view kGuardNotInitialised = "代理守护尚未初始化";
inline constexpr std::string_view kGuardAlreadyInitialised = "代理守护已经初始化";
inline constexpr std::string_view kGuardStartFailed = "启动代理恢复守护失败: ";
inline constexpr std::string_view kGuardNoReadyChannel = "代理守护没有就绪通道";
inline constexpr std::string_view kGuardNotReady = "代理恢复守护未能就绪，未接管系统代理";
inline constexpr std::string_view kInvalidProxyAddress = "无效的代理地址: ";
// The longest host name DNS can carry; a longer host can only be a mistake or an attack.
inline constexpr std::size_t kMaxProxyHostBytes = 253;
inline constexpr std::string_view kQuittingNoKillSwitch = "程序正在退出，无法启用 Kill Switch";
// The proxy settings are the user's own: a program running as another account would change
// that account's and leave the desktop user's traffic outside the proxy.
inline constexpr std::string_view kNotDesktopUser =
    "程序正以其他用户的身份运行，无法设置当前桌面用户的系统代理，请以当前登录的用户身份运行";

// Sets up the process-wide guard state once; afterwards the application data folder exists.
base::Status init_proxy_guard(const shell::Paths& paths);

// Makes sure a guard runs that has reported ready, starting one when needed. A guard started
// here is watched: when it ends while this instance's lease is held, it is started again at
// once (a few tries, a pause between them) and the restarted listener is called.
base::Status ensure_guard_running();

// Called on the watcher's thread after a guard that had ended was started again. Set after
// init_proxy_guard; an empty function stops the calls.
void set_guard_restarted_listener(std::function<void()> listener);

// Points the system proxy at `host`:`port` under this instance's lease; starts the guard.
base::Status set_system_proxy_guarded(std::string_view host, std::uint16_t port);

// Turns the kill switch on for `node_ips` under this instance's lease; starts the guard.
base::Status enable_kill_switch_guarded(std::span<const std::string> node_ips,
                                        std::uint16_t proxy_port);

// Turns the kill switch off; never starts the guard.
base::Status disable_kill_switch_guarded();

// Releases this instance's lease: the proxy off when it still points at the lease, the lease
// removed unless the kill switch is on. With no lease of this instance it does nothing.
base::Status release_proxy_guard_lease();

// At start-up: undoes the lease of any earlier run, then clears a loopback proxy on one of
// `ports`. True when that loopback proxy was turned off.
base::Result<bool> cleanup_stale_proxy(std::span<const std::uint16_t> ports);

// Records that the program has begun to quit; from then on the kill switch is not turned on.
void mark_quitting();
bool is_quitting();

}  // namespace proxy_guard
