#include "src/xray/xray_process.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/process_watch.h"
#include "src/xray/xray_paths.h"
#include "src/xray/xray_query.h"
#include "src/xray/xray_text.h"

namespace xray {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLoopbackHost = "127.0.0.1";
// One connect attempt; a loopback port that nobody listens on refuses at once.
constexpr std::chrono::milliseconds kListenProbeTimeout{250};
constexpr std::chrono::milliseconds kListenProbePause{20};
// A core's pipes close with it; a child of its own could keep them open, so the texts never
// wait longer than this for the last lines.
constexpr std::chrono::milliseconds kOutputDrainWait{300};
constexpr std::size_t kOutputReadBytes = 4096;

// The last lines a core wrote to its standard output and error, filled by one reader thread per
// stream.
class CoreOutput {
 public:
  void add_line(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    if (lines_.size() > kCoreOutputLines) lines_.pop_front();
  }

  void stream_opened() {
    std::lock_guard lock(mutex_);
    ++open_streams_;
  }

  void stream_ended() {
    {
      std::lock_guard lock(mutex_);
      --open_streams_;
    }
    ended_.notify_all();
  }

  // The kept lines once both streams have ended, or what has come after `limit`.
  std::string text_after_drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, limit, [&] { return open_streams_ <= 0; });
    std::string joined;
    for (const std::string& line : lines_) {
      if (!joined.empty()) joined += '\n';
      joined += line;
    }
    return output_text(joined);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::deque<std::string> lines_;
  int open_streams_ = 0;
};

// One start of the core. The flags are guarded by the slot's lock.
struct CoreRun {
  std::uint64_t start_id = 0;
  std::uint16_t port = 0;
  CoreOutput output;
  bool confirmed = false;  // its start answered success
  bool stopped_by_us = false;
  bool ended = false;
  std::optional<int> exit_code;
};

// The one core the client owns. `lock` guards everything here and is held only for short steps.
struct CoreSlot {
  std::mutex lock;
  std::optional<platform::Child> child;
  std::shared_ptr<CoreRun> run;  // the run of `child`
  std::uint64_t last_start_id = 0;
  std::uint16_t last_port = 0;
  std::optional<CoreExit> last_exit;
  std::function<void()> exit_listener;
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

// With the slot's lock held: forgets the child once it has ended, keeping its exit code for
// the watcher. True while it runs.
bool child_runs_locked(CoreSlot& slot) {
  if (!slot.child) return false;
  auto exited = slot.child->try_wait();
  if (exited && !exited->has_value()) return true;
  if (slot.run) {
    slot.run->ended = true;
    if (exited) slot.run->exit_code = **exited;
  }
  slot.child.reset();
  slot.run.reset();
  return false;
}

// Passes each line of one of the core's streams on to our standard error and keeps it.
void read_core_stream(platform::Pipe pipe, std::shared_ptr<CoreRun> run) {
  std::string pending;
  const auto pass_on = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    run->output.add_line(std::move(line));
  };
  for (;;) {
    auto chunk = pipe.read_some(kOutputReadBytes);
    if (!chunk || chunk->empty()) break;
    pending += *chunk;
    for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
      pass_on(pending.substr(0, newline));
      pending.erase(0, newline + 1);
    }
  }
  if (!pending.empty()) pass_on(std::move(pending));
  pipe.close();
  run->output.stream_ended();
}

// Holds the core's process until it ends. A core whose start had succeeded and that we did not
// stop ended by itself: that is recorded and reported at once.
void watch_core(platform::ProcessWatch watch, std::shared_ptr<CoreRun> run) {
  (void)watch.wait();
  watch.close();
  CoreSlot& slot = core_slot();
  {
    std::lock_guard guard(slot.lock);
    if (slot.run == run) (void)child_runs_locked(slot);
    run->ended = true;
    if (!run->confirmed || run->stopped_by_us) return;
  }
  CoreExit exit{.start_id = run->start_id,
                .code = std::nullopt,
                .output = run->output.text_after_drain(kOutputDrainWait)};
  std::function<void()> listener;
  {
    std::lock_guard guard(slot.lock);
    exit.code = run->exit_code;
    slot.last_exit = std::move(exit);
    listener = slot.exit_listener;
  }
  if (listener) listener();
}

// The reader and watcher threads of a new core. A thread that cannot be made leaves its part
// undone: a stream nobody reads is closed, and without a watcher the next running test notices
// the end.
void start_core_threads(platform::Child& child, const std::shared_ptr<CoreRun>& run) {
  for (platform::Pipe* pipe : {&child.stdout_pipe(), &child.stderr_pipe()}) {
    if (!pipe->is_open()) continue;
    run->output.stream_opened();
    try {
      std::thread(read_core_stream, std::move(*pipe), run).detach();
    } catch (const std::system_error&) {
      pipe->close();
      run->output.stream_ended();
    }
  }
  auto watch = platform::ProcessWatch::open(static_cast<std::uint32_t>(child.pid()));
  if (!watch) return;
  try {
    std::thread(watch_core, std::move(*watch), run).detach();
  } catch (const std::system_error&) {
  }
}

base::Status stop_in_sequence() {
  CoreSlot& slot = core_slot();
  std::optional<platform::Child> stopping;
  {
    std::lock_guard guard(slot.lock);
    if (!slot.child) return base::ok();
    if (slot.run) slot.run->stopped_by_us = true;
    // A core that cannot be ended stays in the slot: it still runs and is still ours.
    if (auto killed = slot.child->terminate(); !killed) {
      if (slot.run) slot.run->stopped_by_us = false;
      return base::fail("停止 xray 失败: " + killed.error());
    }
    stopping = std::move(slot.child);
    slot.child.reset();
    slot.run.reset();
  }
  (void)stopping->wait();
  return base::ok();
}

// "{text}: {output}", or the text alone when the core said nothing.
std::string with_output(std::string text, const std::string& output) {
  if (output.empty()) return text;
  return text + ": " + output;
}

// Waits until the new core accepts a connection on its local inbound. A core that ends first,
// or does not listen in time, is stopped (the slot emptied) and the answer quotes its output.
base::Status await_listening(const std::shared_ptr<CoreRun>& run) {
  CoreSlot& slot = core_slot();
  const auto deadline = Clock::now() + kCoreListenTimeoutMs;
  bool ended = false;
  for (;;) {
    {
      std::lock_guard guard(slot.lock);
      if (slot.run == run) (void)child_runs_locked(slot);
      ended = run->ended;
    }
    if (ended) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (platform::local_port_accepts(kLoopbackHost, run->port,
                                     std::min(left, kListenProbeTimeout))) {
      std::lock_guard guard(slot.lock);
      if (slot.run == run) (void)child_runs_locked(slot);
      ended = run->ended;
      // From here on an end is the watcher's to report.
      if (!ended) {
        run->confirmed = true;
        return base::ok();
      }
      break;
    }
    std::this_thread::sleep_for(std::min(left, kListenProbePause));
  }
  (void)stop_in_sequence();
  const std::string output = run->output.text_after_drain(kOutputDrainWait);
  if (ended) return base::fail(with_output(std::string(kCoreExited), output));
  return base::fail(
      with_output(std::string(kCoreNotListening) + std::to_string(run->port), output));
}

base::Status start_in_sequence(const shell::Paths& paths, std::string_view config,
                               std::uint16_t local_port) {
  if (auto stopped = stop_in_sequence(); !stopped) return stopped;

  auto dir = xray_config_dir(paths);
  if (!dir) return base::fail(dir.error());
  const std::filesystem::path config_path = *dir / kConfigFileName;
  if (auto saved = platform::write_private_file_atomic(config_path, config); !saved) {
    return base::fail("保存配置文件失败: " + saved.error());
  }

  auto exe = xray_exe_path(paths);
  if (!exe) return base::fail(exe.error());

  // The core runs without a window of its own and keeps our working folder and environment;
  // its output comes to us, so that a start that fails can say why.
  platform::SpawnOptions options;
  options.stdin_mode = platform::Stdio::kNull;
  options.stdout_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kPipe;
  auto child = platform::spawn(
      {.program = *exe, .args = {"-config", base::path_to_os_text(config_path)}}, options);
  if (!child) return base::fail("启动 xray 失败: " + child.error());

  auto run = std::make_shared<CoreRun>();
  run->port = local_port;
  CoreSlot& slot = core_slot();
  {
    std::lock_guard guard(slot.lock);
    run->start_id = ++slot.last_start_id;
    slot.last_port = local_port;
    start_core_threads(*child, run);
    slot.child = std::move(*child);
    slot.run = run;
  }
  return await_listening(run);
}

// The local inbound that a start waits for: the one tagged "socks" in the configuration, else
// the port of the last start.
std::uint16_t local_port_of(std::string_view config) {
  if (auto parsed = base::json::parse(config)) {
    if (auto port = tagged_inbound_port_of(*parsed, kLocalInboundTag)) return *port;
  }
  std::lock_guard guard(core_slot().lock);
  return core_slot().last_port;
}

}  // namespace

base::Status start_xray_with_config(const shell::Paths& paths, std::string_view config) {
  std::lock_guard sequence(sequence_lock());
  return start_in_sequence(paths, config, local_port_of(config));
}

base::Status start_xray_on_port(const shell::Paths& paths, std::uint16_t local_port,
                                std::string_view config) {
  std::lock_guard sequence(sequence_lock());
  if (auto free = ensure_port_free(local_port); !free) return free;
  return start_in_sequence(paths, config, local_port);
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

  return start_in_sequence(paths, *text, local_port_of(*text));
}

base::Status stop_xray_process() {
  std::lock_guard sequence(sequence_lock());
  return stop_in_sequence();
}

bool is_xray_running() {
  CoreSlot& slot = core_slot();
  std::lock_guard guard(slot.lock);
  return child_runs_locked(slot);
}

CoreState core_state() {
  CoreSlot& slot = core_slot();
  std::lock_guard guard(slot.lock);
  CoreState state;
  state.running = child_runs_locked(slot);
  state.start_id = slot.last_start_id;
  if (state.running && slot.run) state.local_port = slot.run->port;
  state.last_exit = slot.last_exit;
  return state;
}

void set_core_exit_listener(std::function<void()> listener) {
  CoreSlot& slot = core_slot();
  std::lock_guard guard(slot.lock);
  slot.exit_listener = std::move(listener);
}

base::Status ensure_port_free(std::uint16_t port) {
  if (is_xray_running()) return base::ok();
  if (!platform::can_listen_on_loopback(port)) {
    return base::fail("端口 " + std::to_string(port) + " 已被占用，请在设置中更换端口");
  }
  return base::ok();
}

}  // namespace xray
