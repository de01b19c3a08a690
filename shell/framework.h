#pragma once
// The shell's application builder and event loop, shared by every backend: single instance,
// the logger facility, managed state, the runtime, the command dispatch around the
// application's invoke handler and the exit sequence (ExitRequested, then Exit).

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/logger.h"
#include "shell/app.h"
#include "shell/context.h"
#include "shell/start_failure.h"

namespace shell {

// What a backend calls back into the framework with.
struct BackendHooks {
  std::function<void(Invocation)> invoke;    // a command call of a page
  std::function<void()> last_window_closed;  // the last window went away
  std::function<void()> ready;               // the event loop runs
  // The user asks to close window `label`: true when the page takes the request over (the
  // window stays), false when the window closes now.
  std::function<bool(std::string_view label)> close_requested;
  // Window `label` shows a new document: the listeners of the page before it are gone.
  std::function<void(std::string_view label)> page_loaded;
  // The user's session ends (log-off, shutdown): the exit runs before this returns, since the
  // process may be ended right after.
  std::function<void()> session_ending;
};

// One listener of the page that an event goes to.
struct EventListener {
  std::uint64_t id = 0;       // the listener's id, answered by "plugin:event|listen"
  std::string window;         // the window whose page listens
  std::uint64_t handler = 0;  // the page's own number for its handler
};

struct DialogRequest {
  enum class Kind { Message, Ask, Confirm };
  Kind kind = Kind::Message;
  std::string title;
  std::string message;
  std::string level;  // "info", "warning" or "error"
  std::string ok_label;
  std::string cancel_label;
  std::string window;  // the window the dialog belongs to
};

// A toolkit (or the headless harness) behind the framework.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void set_hooks(BackendHooks hooks) = 0;
  // Creates the configured windows; called once the loop is ready, before the setup hook.
  virtual base::Status create_windows(const Context& context) = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // Sends an event to `listeners` (those of the page that listen for it).
  virtual base::Status emit(std::string_view event, const Value& payload,
                            const std::vector<EventListener>& listeners) = 0;
  // Closes window `label` for good.
  virtual base::Status destroy_window(std::string_view label) = 0;
  // Hands a URL to the system's default handler.
  virtual base::Status open_url(std::string_view url) = 0;
  // Shows a dialog without blocking the loop; `done` runs on the loop thread once it is
  // closed, with true for yes or ok.
  virtual void show_dialog(DialogRequest request, std::function<void(bool)> done) = 0;
  virtual void post(std::function<void()> fn) = 0;
  virtual base::Result<std::shared_ptr<MenuItem>> create_menu_item(std::string id, std::string text,
                                                                   bool enabled) = 0;
  virtual base::Result<std::unique_ptr<Tray>> create_tray(TrayDefinition definition) = 0;
  // Runs the event loop on the calling thread until quit_loop(); calls hooks.ready first.
  virtual void run_loop() = 0;
  virtual void quit_loop() = 0;
  // Tells the user why the program cannot start, before any window exists, and returns once
  // they have read it. Without a toolkit there is only standard error.
  virtual void show_start_failure(const StartFailure& failure) {
    std::fprintf(stderr, "%s\n%s\n", failure.title.c_str(), failure.message.c_str());
  }
  // A harness notice (ready, run events, second starts); only the headless backend shows it.
  virtual void notice(std::string_view kind, const Value& details) {
    (void)kind;
    (void)details;
  }
};

struct LoggerFacility {
  base::log::Level level = base::log::Level::Info;
  bool to_stdout = true;
  std::string file_base_name = "nortwick";  // in the application log folder; ".log" added
  std::uint64_t max_file_bytes = 5'242'880;
  std::size_t keep_rotated = 2;
};

struct Builder {
  // Facilities, in the order the application registers them.
  LoggerFacility logger;
  std::function<void(App&, std::vector<std::string> args, std::string cwd)> on_second_instance;
  // True for the arguments of a start that only asks the running instance to end: with no
  // instance running, such a start ends at once (status 0) and builds nothing.
  std::function<bool(const std::vector<std::string>& args)> ends_running_instance;
  std::vector<std::string> autostart_args;

  // Hooks.
  std::function<base::Status(App&)> setup;
  // Takes a command call over and returns true, or leaves it and returns false.
  std::function<bool(App&, Invocation&)> invoke_handler;

  Context context;
};

using RunEventHandler = std::function<void(App&, const RunEvent&)>;

// Builds the application and runs its event loop; answers the process exit status. A second
// start hands its arguments to the running instance and answers 0 without building anything.
int run_application(std::unique_ptr<Backend> backend, Builder builder,
                    std::vector<std::string> args, RunEventHandler on_run_event);

}  // namespace shell
