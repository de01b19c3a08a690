/*
 * Implements the small commands that the page can call: machine and version facts, port checks,
 * logging, quitting and tray texts. Each reads its arguments from Args and answers a JSON value or
 * an error text, while the helpers above them hold the logic that needs no App.
 */
#include "src/lib/commands.h"

#include "base/logger.h"
#include "base/sha256.h"
#include "base/text.h"
#include "platform/net.h"
#include "platform/system_info.h"
#include "src/lib/exit_cleanup.h"
#include "src/lib/tray.h"

namespace nortwick {

using shell::Value;

// The first 16 digest bytes give 32 hex digits, cut 8-4-4-4-12: 0123456789abcdef0123456789abcdef
// becomes 01234567-89ab-cdef-0123-456789abcdef. Changing the trimming, the salt or the cut gives
// every machine a new id.
std::string device_id_from_guid(std::string_view guid) {
  std::string input(base::trim_unicode_whitespace(guid));
  input.append(kDeviceSalt);
  const auto digest = base::sha256(input);
  const std::string hex = base::to_hex(digest.data(), 16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string hostname_or_fallback(const std::optional<std::string>& name) {
  // A name that is not valid UTF-8 is replaced as a whole, not repaired; an empty one passes
  // unchanged.
  if (!name || !base::is_valid_utf8(*name)) return std::string(kHostnameFallback);
  return *name;
}

base::Result<std::uint16_t> find_available_port(std::uint16_t start) {
  // The counter is wider than a port because a 16-bit one would wrap from 65535 to 0 and the loop
  // would never end.
  for (std::uint32_t port = start; port <= 65535; ++port) {
    if (platform::can_listen_on_loopback(static_cast<std::uint16_t>(port))) {
      return static_cast<std::uint16_t>(port);
    }
  }
  return base::fail(std::string(kNoFreePort));
}

Answer cmd_get_machine_id(shell::App&, const Args&) {
  auto guid = platform::machine_guid();
  if (!guid) return base::fail("获取机器ID失败: " + guid.error());
  return Value(device_id_from_guid(*guid));
}

Answer cmd_get_version(shell::App&, const Args&) {
  return Value(std::string(kAppVersion));
}

Answer cmd_get_platform(shell::App&, const Args&) {
  return Value(std::string(kPlatformName));
}

Answer cmd_get_hostname(shell::App&, const Args&) {
  return Value(hostname_or_fallback(platform::physical_dns_hostname()));
}

Answer cmd_find_available_port(shell::App&, const Args& args) {
  auto port = find_available_port(args.port("startPort"));
  if (!port) return base::fail(port.error());
  return Value(*port);
}

Answer cmd_check_port_available(shell::App&, const Args& args) {
  return Value(platform::can_listen_on_loopback(args.port("port")));
}

Answer cmd_write_log(shell::App&, const Args& args) {
  base::log::info(base::log::kTargetLib, args.text("line"));
  return Value(nullptr);
}

Answer cmd_get_log_path(shell::App& app, const Args&) {
  auto dir = app.paths().app_log_dir();
  if (!dir) return base::fail("获取日志目录失败: " + dir.error());
  return Value(base::path_text_lossy(*dir / kLogFileName));
}

Answer cmd_quit_app(shell::App& app, const Args&) {
  // The quitting mark is set before the cleanup, the same order as in on_run_event, and the exit
  // is requested only once the cleanup has returned.
  mark_quitting();
  exit_cleanup();
  app.exit(0);
  return Value(nullptr);
}

Answer cmd_update_tray(shell::App&, const Args& args) {
  TrayTexts texts{args.text("status"), args.text("toggle"), args.text("nodes"), args.text("show"),
                  args.text("quit")};
  // tray_items is dereferenced unchecked, so the caller must have filled it in.
  if (auto updated = update_tray_items(*args.tray_items, texts); !updated) {
    return base::fail(updated.error());
  }
  return Value(nullptr);
}

}  // namespace nortwick
