/*
 * Keeps count of the commands that change the machine and builds the state report sent to the
 * page. The dispatcher calls begin() on arrival and end() on completion; a state request parks in
 * wait_for() until the tickets up to its own are gone or a timer fires, then reads the core, proxy
 * and kill switch. One mutex guards the tickets and the parked waiters, and either end() or the
 * timer removes a waiter and posts its resumption.
 */
#include "src/lib/machine_state.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include "src/proxy/kill_switch.h"
#include "src/proxy/system_proxy.h"
#include "src/xray/xray_process.h"

namespace nortwick {

using shell::Value;

namespace {

// These must equal the names in the dispatcher's table; a command left out draws no ticket and
// triggers no report when it ends.
constexpr std::array<std::string_view, 10> kMachineCommands = {
    "start_vpn", "stop_vpn",    "start_xray",         "stop_xray",           "restart_xray_process",
    "set_proxy", "clear_proxy", "enable_kill_switch", "disable_kill_switch", "apply_relay_delta"};

Value core_json(const xray::CoreState& core) {
  return Value(base::json::Object{
      {"running", Value(core.running)},
      {"startId", Value(core.start_id)},
      {"localPort", core.local_port ? Value(*core.local_port) : Value(nullptr)}});
}

Value last_exit_json(const std::optional<xray::CoreExit>& exit) {
  if (!exit) return Value(nullptr);
  return Value(base::json::Object{{"startId", Value(exit->start_id)},
                                  {"code", exit->code ? Value(*exit->code) : Value(nullptr)},
                                  {"output", Value(exit->output)}});
}

// A failed read becomes an object holding just "error", so the rest of the report still reaches
// the page.
Value proxy_json() {
  auto info = proxy::get_system_proxy_info();
  if (!info) return Value(base::json::Object{{"error", Value(info.error())}});
  return proxy::to_json(*info);
}

}  // namespace

bool is_machine_command(std::string_view name) {
  return std::find(kMachineCommands.begin(), kMachineCommands.end(), name) !=
         kMachineCommands.end();
}

// Shared between the waiting list, the awaiter and the timer task, because the timer may wake long
// after the wait is over: a command ending after 200 ms leaves a 5000 ms timer still holding this.
struct MachineCommands::Waiter {
  std::uint64_t upto = 0;
  base::rt::Runtime* runtime = nullptr;
  std::coroutine_handle<> handle;
  bool woken = false;  // guarded by the tracker's mutex
};

class MachineCommands::WaitAwaiter {
 public:
  WaitAwaiter(MachineCommands& self, std::shared_ptr<Waiter> waiter,
              std::chrono::milliseconds limit)
      : self_(&self), waiter_(std::move(waiter)), limit_(limit) {}

  bool await_ready() const noexcept { return false; }
  // The check and the registration share one lock, so no end() can slip between them and leave the
  // waiter asleep. Returning false continues the coroutine without suspending. Once the lock is
  // released another thread may resume the coroutine and destroy this awaiter, so no member may be
  // touched after that.
  bool await_suspend(std::coroutine_handle<> handle) {
    std::lock_guard lock(self_->mutex_);
    if (self_->done_up_to_locked(waiter_->upto)) return false;
    waiter_->handle = handle;
    self_->waiters_.push_back(waiter_);
    // Armed only now, so a time-out always finds the waiter in place.
    waiter_->runtime->spawn(time_out_after(self_, waiter_, limit_));
    return true;
  }
  void await_resume() const noexcept {}

 private:
  MachineCommands* self_;
  std::shared_ptr<Waiter> waiter_;
  std::chrono::milliseconds limit_;
};

std::uint64_t MachineCommands::begin() {
  std::lock_guard lock(mutex_);
  // Incremented first, so tickets start at 1 and a received() of 0 means none has arrived; waiting
  // for 0 returns at once.
  const std::uint64_t ticket = ++last_ticket_;
  running_.insert(ticket);
  return ticket;
}

void MachineCommands::end(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  running_.erase(ticket);
  // With tickets 3 and 5 running and a waiter up to 4, ending 5 wakes nobody; ending 3 then wakes
  // it.
  std::erase_if(waiters_, [&](const std::shared_ptr<Waiter>& waiter) {
    if (!done_up_to_locked(waiter->upto)) return false;
    wake_locked(waiter);
    return true;
  });
}

std::uint64_t MachineCommands::received() const {
  std::lock_guard lock(mutex_);
  return last_ticket_;
}

std::size_t MachineCommands::running() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

std::size_t MachineCommands::running_up_to(std::uint64_t upto) const {
  std::lock_guard lock(mutex_);
  // Counts tickets at or below the bound: with 3, 5 and 8 running and a bound of 5, the result is
  // 2.
  return static_cast<std::size_t>(std::distance(running_.begin(), running_.upper_bound(upto)));
}

bool MachineCommands::done_up_to_locked(std::uint64_t upto) const {
  // The set is ordered, so its lowest ticket decides for all.
  return running_.empty() || *running_.begin() > upto;
}

void MachineCommands::wake_locked(const std::shared_ptr<Waiter>& waiter) {
  // Resuming a coroutine handle twice is undefined behaviour, so the flag lets one wake-up
  // through. The resumption is posted, not run here, because the mutex is held and the resumed
  // task may lock it again, as cmd_get_machine_state does through running_up_to().
  if (std::exchange(waiter->woken, true)) return;
  waiter->runtime->post([handle = waiter->handle] { handle.resume(); });
}

void MachineCommands::time_out(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  const auto found = std::find(waiters_.begin(), waiters_.end(), waiter);
  // Absent from the list means end() has already woken it.
  if (found == waiters_.end()) return;
  waiters_.erase(found);
  wake_locked(waiter);
}

base::rt::Task<void> MachineCommands::time_out_after(MachineCommands* self,
                                                     std::shared_ptr<Waiter> waiter,
                                                     std::chrono::milliseconds limit) {
  co_await waiter->runtime->sleep_for(limit);
  self->time_out(waiter);
}

base::rt::Task<void> MachineCommands::wait_for(std::uint64_t upto,
                                               std::chrono::milliseconds limit) {
  base::rt::Runtime& runtime = co_await base::rt::current_runtime();
  auto waiter = std::make_shared<Waiter>();
  waiter->upto = upto;
  waiter->runtime = &runtime;
  co_await WaitAwaiter(*this, std::move(waiter), limit);
}

MachineCommands& machine_commands() {
  static MachineCommands tracker;
  return tracker;
}

Value machine_state(std::size_t pending) {
  // One snapshot feeds both "core" and "lastExit", so the two parts describe the same moment.
  const xray::CoreState core = xray::core_state();
  return Value(base::json::Object{{"core", core_json(core)},
                                  {"proxy", proxy_json()},
                                  {"killSwitch", Value(proxy::kill_switch_active())},
                                  {"pending", Value(pending)},
                                  {"lastExit", last_exit_json(core.last_exit)}});
}

void emit_machine_changed(shell::App& app) {
  (void)app.emit(kMachineChangedEvent, machine_state(machine_commands().running()));
}

base::rt::Task<Answer> cmd_get_machine_state(shell::App&, Args args) {
  MachineCommands& tracker = machine_commands();
  co_await tracker.wait_for(args.machine_ticket, kMachineStateWaitMs);
  // Above zero only when the wait hit its limit: a command with ticket 7 still running then gives
  // 1, while later arrivals are not counted. emit_machine_changed counts all running commands
  // instead.
  co_return machine_state(tracker.running_up_to(args.machine_ticket));
}

}  // namespace nortwick
