#pragma once
// The shell's own facility commands ("plugin:FACILITY|COMMAND") that the page may run once the
// grants allow them: application information, events, windows, dialogs, the URL opener, the
// process, resources, the key-value store and autostart. Runs on the event-loop thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/autostart.h"
#include "shell/framework.h"
#include "shell/store.h"

namespace shell {

inline constexpr std::string_view kShellVersion = "1.0.0";

class Facilities {
 public:
  Facilities(Backend& backend, const Context& context, const Paths& paths,
             std::vector<std::string> autostart_args, std::function<void()> restart);

  // Runs a facility command whose grant has been checked, and answers it.
  void run(Invocation& call);

  // Every listener of `event`, whatever its target.
  std::vector<EventListener> listeners_of(std::string_view event) const;
  // The listeners of `event` that target window `label` or any target.
  std::vector<EventListener> window_listeners_of(std::string_view event,
                                                 std::string_view label) const;
  // Drops the listeners of the page in window `label` (it has been replaced).
  void forget_listeners_of(std::string_view label);

 private:
  struct Listener {
    EventListener listener;
    std::string event;
    std::string target_kind;   // "Any", "AnyLabel", "Window", ...
    std::string target_label;  // for a labelled target
  };

  base::Result<Value> run_event(std::string_view command, const Invocation& call);
  base::Result<Value> run_window(std::string_view command, const Invocation& call);
  base::Result<Value> run_opener(std::string_view command, const Invocation& call);
  std::optional<base::Result<Value>> run_app(std::string_view command);
  std::optional<base::Result<Value>> run_autostart(std::string_view command);
  bool run_dialog(std::string_view command, Invocation& call);

  Backend& backend_;
  const Context& context_;
  const Paths& paths_;
  Autostart autostart_;
  std::function<void()> restart_;
  std::unique_ptr<StoreFacility> store_;
  std::vector<Listener> listeners_;
  std::uint64_t next_listener_id_ = 1;
};

}  // namespace shell
