#pragma once
// The native side's report of the machine to the page: the core, the system proxy and the
// kill switch in one object, answered by `get_machine_state` once every machine command
// received before it has finished, and sent as `machine://changed` whenever one of them
// changes under the page (a machine command ended, a core ended by itself, the guard was
// started again).

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "base/runtime.h"
#include "src/lib/dispatcher.h"

namespace nortwick {

inline constexpr std::string_view kMachineChangedEvent = "machine://changed";
inline constexpr std::chrono::milliseconds kMachineStateWaitMs{5000};

// The commands that change the core, the system proxy or the kill switch.
bool is_machine_command(std::string_view name);

// The machine commands received and not yet finished. Tickets are taken in the order the calls
// arrive, so "received before" is exact; waiting parks the task, never a worker thread.
class MachineCommands {
 public:
  // A ticket for a machine command that has just arrived.
  std::uint64_t begin();
  void end(std::uint64_t ticket);
  // The last ticket handed out.
  std::uint64_t received() const;
  // How many are still running, all of them or those received up to `upto`.
  std::size_t running() const;
  std::size_t running_up_to(std::uint64_t upto) const;

  // Resumes once every machine command up to ticket `upto` has finished, or after `limit`.
  base::rt::Task<void> wait_for(std::uint64_t upto, std::chrono::milliseconds limit);

 private:
  struct Waiter;
  class WaitAwaiter;

  bool done_up_to_locked(std::uint64_t upto) const;
  // Resumes `waiter` unless it was resumed already; with the mutex held.
  void wake_locked(const std::shared_ptr<Waiter>& waiter);
  void time_out(const std::shared_ptr<Waiter>& waiter);
  static base::rt::Task<void> time_out_after(MachineCommands* self, std::shared_ptr<Waiter> waiter,
                                             std::chrono::milliseconds limit);

  mutable std::mutex mutex_;
  std::uint64_t last_ticket_ = 0;
  std::set<std::uint64_t> running_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// The one tracker of this process.
MachineCommands& machine_commands();

// The report as it stands now; `pending` is given by the caller.
shell::Value machine_state(std::size_t pending);

// Sends the report now to the page (whichever page is loaded).
void emit_machine_changed(shell::App& app);

// `get_machine_state`: waits for the machine commands received before it (args.machine_ticket),
// at most kMachineStateWaitMs, then answers the report.
base::rt::Task<Answer> cmd_get_machine_state(shell::App& app, Args args);

}  // namespace nortwick
