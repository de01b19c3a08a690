#include "src/xray/xray_process.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "src/xray/xray_paths.h"

namespace xray {
namespace {

// The one core the client owns. `lock` guards `child` and is held only for short steps.
struct CoreSlot {
  std::mutex lock;
  std::optional<platform::Child> child;
};

CoreSlot& core_slot() {
  static CoreSlot slot;
  return slot;
}

// Held across a whole start, restart or stop, so that two of them never interleave and a
// started core always lands in an empty slot.
std::mutex& sequence_lock() {
  static std::mutex lock;
  return lock;
}

base::Status stop_in_sequence() {
  CoreSlot& slot = core_slot();
  std::optional<platform::Child> stopping;
  {
    std::lock_guard guard(slot.lock);
    if (!slot.child) return base::ok();
    // A core that cannot be ended stays in the slot: it still runs and is still ours.
    if (auto killed = slot.child->terminate(); !killed) {
      return base::fail("停止 xray 失败: " + killed.error());
    }
    stopping = std::move(slot.child);
    slot.child.reset();
  }
  (void)stopping->wait();
  return base::ok();
}

base::Status start_in_sequence(const shell::Paths& paths, std::string_view config) {
  if (auto stopped = stop_in_sequence(); !stopped) return stopped;

  auto dir = xray_config_dir(paths);
  if (!dir) return base::fail(dir.error());
  const std::filesystem::path config_path = *dir / kConfigFileName;
  if (auto saved = platform::write_private_file_atomic(config_path, config); !saved) {
    return base::fail("保存配置文件失败: " + saved.error());
  }

  auto exe = xray_exe_path(paths);
  if (!exe) return base::fail(exe.error());

  // The core runs without a window of its own and keeps our standard streams, working folder
  // and environment.
  platform::SpawnOptions options;
  options.stdin_mode = platform::Stdio::kInherit;
  options.stdout_mode = platform::Stdio::kInherit;
  options.stderr_mode = platform::Stdio::kInherit;
  auto child = platform::spawn(
      {.program = *exe, .args = {"-config", base::path_to_os_text(config_path)}}, options);
  if (!child) return base::fail("启动 xray 失败: " + child.error());

  CoreSlot& slot = core_slot();
  std::lock_guard guard(slot.lock);
  slot.child = std::move(*child);
  return base::ok();
}

}  // namespace

base::Status start_xray_with_config(const shell::Paths& paths, std::string_view config) {
  std::lock_guard sequence(sequence_lock());
  return start_in_sequence(paths, config);
}

base::Status start_xray_on_port(const shell::Paths& paths, std::uint16_t local_port,
                                std::string_view config) {
  std::lock_guard sequence(sequence_lock());
  if (auto free = ensure_port_free(local_port); !free) return free;
  return start_in_sequence(paths, config);
}

base::Status restart_xray_from_config(const shell::Paths& paths) {
  std::lock_guard sequence(sequence_lock());
  auto dir = xray_config_dir(paths);
  if (!dir) return base::fail(dir.error());
  const std::filesystem::path config_path = *dir / kConfigFileName;
  std::error_code error;
  const auto status = std::filesystem::status(config_path, error);
  if (error || !std::filesystem::exists(status)) return base::fail("没有配置文件，无法重启");
  auto text = platform::read_whole_file(config_path);
  if (!text) return base::fail("读取配置文件失败: " + text.error());
  if (auto invalid = base::utf8_error(*text)) return base::fail("读取配置文件失败: " + *invalid);
  return start_in_sequence(paths, *text);
}

base::Status stop_xray_process() {
  std::lock_guard sequence(sequence_lock());
  return stop_in_sequence();
}

bool is_xray_running() {
  CoreSlot& slot = core_slot();
  std::lock_guard guard(slot.lock);
  if (!slot.child) return false;
  auto exited = slot.child->try_wait();
  if (exited && !exited->has_value()) return true;
  slot.child.reset();
  return false;
}

base::Status ensure_port_free(std::uint16_t port) {
  if (is_xray_running()) return base::ok();
  if (!platform::can_listen_on_loopback(port)) {
    return base::fail("端口 " + std::to_string(port) + " 已被占用，请在设置中更换端口");
  }
  return base::ok();
}

}  // namespace xray
