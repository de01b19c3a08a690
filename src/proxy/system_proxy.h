#pragma once
// The client's use of the system proxy: turning it on with the bypass list and checking that
// it took, clearing a loopback proxy left by an earlier run, and the two status questions.
// Callers that change the proxy hold the owner lock around these calls.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace proxy {

inline constexpr std::string_view kReadProxyStatusFailed = "读取系统代理状态失败: ";
inline constexpr std::string_view kSetProxyFailed = "设置系统代理失败: ";
inline constexpr std::string_view kProxyNotEffective = "系统代理设置未生效";
inline constexpr std::string_view kClearProxyFailed = "清除系统代理失败: ";

struct SystemProxyInfo {
  bool enable = false;
  std::string host;
  std::uint16_t port = 0;
};

// {"enable":...,"host":...,"port":...}
base::json::Value to_json(const SystemProxyInfo& info);

// On the LAN connection and on each of the dial-up and VPN `entries`, each read back.
base::Status set_system_proxy(std::string_view host, std::uint16_t port,
                              std::span<const std::string> entries = {});

// True when a proxy on a loopback name at one of `ports` was turned off, on the LAN connection
// or on a dial-up or VPN entry.
base::Result<bool> clear_system_proxy_if_local(std::span<const std::uint16_t> ports);

// True when a proxy on a loopback name, whatever its port, was turned off because nothing
// accepts connections there (it serves nobody and leaves the machine offline). A loopback
// proxy with a listener behind it is left alone.
base::Result<bool> clear_system_proxy_if_unserved_local();

// The LAN connection's proxy; a dial-up or VPN entry's instead when it differs from that, so
// that a proxy the user (or a program) changed on the entry reads as not ours.
base::Result<SystemProxyInfo> get_system_proxy_info();
base::Result<bool> is_system_proxy_enabled();

}  // namespace proxy
