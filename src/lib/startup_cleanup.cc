/*
 * Runs the orphan clean-up and then the rule purge on a detached thread, and lets other threads
 * wait for either. Each finished step raises its flag in one shared Progress, and the wait
 * functions sleep on its condition variable until their flag is up. The start must come before the
 * commands that wait, because a wait before it finds the flags already up.
 */
#include "src/lib/startup_cleanup.h"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/logger.h"
#include "platform/env.h"
#include "src/proxy/kill_switch.h"
#include "src/xray/xray_process.h"

namespace nortwick {
namespace {

struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  bool orphans_done = true;
  bool purge_done = true;
};

Progress& progress() {
  static Progress instance;
  return instance;
}

void mark(bool Progress::*step) {
  Progress& p = progress();
  {
    std::lock_guard lock(p.mutex);
    // Set under the mutex so that a waiter between its test and its sleep cannot miss the
    // notification. All are woken because waiters for both flags share one condition variable.
    p.*step = true;
  }
  p.changed.notify_all();
}

void wait_until(bool Progress::*step) {
  Progress& p = progress();
  std::unique_lock lock(p.mutex);
  // The flag is tested again at each wake-up, so the end of the orphan step does not release a
  // thread waiting for the purge.
  p.changed.wait(lock, [&] { return p.*step; });
}

std::chrono::milliseconds time_limit() {
#ifdef NORTWICK_TEST_HOOKS
  // Tests of a hung PowerShell need not wait the full limit.
  if (auto value = platform::get_env("NORTWICK_TEST_STARTUP_TOOL_LIMIT_MS")) {
    long long ms = 0;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), ms);
    // The whole text must be a positive number: "250" is taken, while "250ms", "0" and "-5" fall
    // back to the normal limit.
    if (error == std::errc() && end == value->data() + value->size() && ms > 0) {
      return std::chrono::milliseconds(ms);
    }
  }
#endif
  return kStartupToolTimeLimit;
}

// A failed orphan clean-up is logged and the run goes on to both marks; leaving before a mark
// would block its waiters for good.
void run_cleanups(const shell::Paths& paths, std::chrono::milliseconds limit) {
  if (auto ended = xray::cleanup_orphan_xray(paths, limit); !ended) {
    base::log::info(base::log::kTargetLib, "[startup-cleanup] 孤儿 xray 清理跳过: " + ended.error());
  } else if (*ended > 0) {
    base::log::info(base::log::kTargetLib,
                    "[startup-cleanup] 已结束 " + std::to_string(*ended) + " 个孤儿 xray 进程");
  }
  mark(&Progress::orphans_done);
  proxy::purge_kill_switch_rules(limit);
  mark(&Progress::purge_done);
}

}  // namespace

void start_startup_cleanup(const shell::Paths& paths) {
  const auto limit = time_limit();
  {
    std::lock_guard lock(progress().mutex);
    // Lowered before the thread exists; done later, this could wipe out a mark already set and
    // leave waiters stuck.
    progress().orphans_done = false;
    progress().purge_done = false;
  }
  try {
    // The paths live as long as the application, which outlives this thread's work or ends the
    // process under it.
    std::thread(run_cleanups, std::cref(paths), limit).detach();
  } catch (const std::system_error&) {
    run_cleanups(paths, limit);  // no thread to spare: clean up here, as before
  }
}

void wait_for_orphan_cleanup() {
  wait_until(&Progress::orphans_done);
}

void wait_for_rule_purge() {
  wait_until(&Progress::purge_done);
}

}  // namespace nortwick
