#include "shell/framework.h"

#include <cstdio>
#include <filesystem>
#include <thread>
#include <variant>

#include "base/runtime.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "shell/facilities.h"
#include "shell/single_instance.h"
#include "shell/start_failure.h"

namespace shell {

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string foreign_caller_text(std::string_view command) {
  return "command " + std::string(command) +
         " refused: only the application's own page in window \"main\" may call it";
}

std::string not_supported_text(std::string_view key) {
  return std::string(key) + " is not supported by this shell";
}

namespace {

class FrameworkApp final : public App {
 public:
  FrameworkApp(std::unique_ptr<Backend> backend, Builder builder, std::vector<std::string> args,
               RunEventHandler on_run_event)
      : backend_(std::move(backend)),
        builder_(std::move(builder)),
        args_(std::move(args)),
        on_run_event_(std::move(on_run_event)),
        paths_(builder_.context.identifier) {}

  std::shared_ptr<Window> window(std::string_view label) override {
    return backend_->window(label);
  }
  // The listeners and the page belong to the loop thread: an event from another thread is
  // sent from there.
  base::Status emit(std::string_view event, const Value& payload) override {
    if (std::this_thread::get_id() != loop_thread_) {
      backend_->post([this, event = std::string(event), payload] { (void)emit(event, payload); });
      return base::ok();
    }
    if (!facilities_) return backend_->emit(event, payload, {});
    return backend_->emit(event, payload, facilities_->listeners_of(event));
  }
  void exit(int code) override {
    backend_->post([this, code] { request_exit(code); });
  }
  void post(std::function<void()> fn) override { backend_->post(std::move(fn)); }
  base::Result<std::shared_ptr<MenuItem>> create_menu_item(std::string id, std::string text,
                                                           bool enabled) override {
    return backend_->create_menu_item(std::move(id), std::move(text), enabled);
  }
  base::Result<std::unique_ptr<Tray>> create_tray(TrayDefinition definition) override {
    return backend_->create_tray(std::move(definition));
  }
  StateRegistry& state() override { return state_; }
  base::rt::Runtime& runtime() override { return *runtime_; }
  const Paths& paths() const override { return paths_; }
  const std::vector<std::string>& args() const override { return args_; }

  int run() {
    // The single-instance hand-over comes before anything else touches the log file, so a
    // second start never rotates or writes the running instance's log.
    if (auto handed = take_single_instance(); handed) return *handed;
    if (builder_.ends_running_instance && builder_.ends_running_instance(args_)) return 0;

    // Nothing of the client works without its data folder (the session, the core's
    // configuration, the log): a folder that takes no file is told to the user, who can put
    // it right, and the start ends there.
    if (auto unwritable = find_unwritable_data_folder(paths_)) {
      std::fprintf(stderr, "the data folder cannot be written: %s: %s\n",
                   base::path_to_os_text(unwritable->folder).c_str(), unwritable->cause.c_str());
      backend_->show_start_failure(data_folder_failure(system_language(), *unwritable));
      return 1;
    }
    if (auto logger = open_logger(); !logger) {
      fatal("failed to build the application: " + logger.error());
    }
    runtime_ = std::make_unique<base::rt::Runtime>();
    facilities_ = std::make_unique<Facilities>(*backend_, builder_.context, paths_,
                                               builder_.autostart_args, [this] { restart(); });

    backend_->set_hooks(BackendHooks{
        .invoke = [this](Invocation call) { dispatch(std::move(call)); },
        .last_window_closed = [this] { request_exit(std::nullopt); },
        .ready = [this] { on_ready(); },
        .close_requested = [this](std::string_view label) { return on_close_requested(label); },
        .page_loaded = [this](std::string_view label) { facilities_->forget_listeners_of(label); },
        .session_ending = [this] { request_exit(0, true); },
    });
    backend_->run_loop();

    on_run_event_(*this, RunEvent{RunEventKind::Exit, exit_code_});
    backend_->notice("run-event", Value(base::json::Object{{"name", Value("Exit")}}));
    if (restart_requested_) start_again();
    return exit_code_;
  }

 private:
  // Answers the exit status when this start handed over to the running instance.
  std::optional<int> take_single_instance() {
    // A folder's name may hold what the system's code page cannot spell (a user named in
    // another script): its text is taken as the OS spells it, never through that code page.
    std::string key = builder_.context.identifier;
    if (auto data = paths_.app_data_dir()) key += "|" + base::path_to_os_text(*data);
    std::error_code ec;
    const auto current = std::filesystem::current_path(ec);
    const std::string cwd = ec ? std::string() : base::path_to_os_text(current);
    auto acquired = acquire_single_instance(key, args_, cwd);
    if (!acquired) {
      std::fprintf(stderr, "single instance check failed: %s\n", acquired.error().c_str());
      return std::nullopt;  // run on as the only instance we know of
    }
    if (std::holds_alternative<HandedOver>(*acquired)) return 0;
    instance_ = std::move(std::get<0>(*acquired));
    return std::nullopt;
  }

  base::Status open_logger() {
    const auto& settings = builder_.logger;
    std::optional<base::log::FileSink> file;
    auto dir = paths_.app_log_dir();
    if (!dir) return base::fail(dir.error());
    // The log folder may be the first part of the application data folder to exist; folders
    // of ours are the current user's alone.
    if (auto made = platform::create_private_dirs(*dir); !made) return made;
    file = base::log::FileSink{.dir = *dir,
                               .base_name = settings.file_base_name,
                               .max_bytes = settings.max_file_bytes,
                               .keep_rotated = settings.keep_rotated};
    auto logger = std::make_shared<base::log::Logger>(settings.level, settings.to_stdout, file);
    if (auto opened = logger->open(); !opened) return opened;
    base::log::install(std::move(logger));
    return base::ok();
  }

  void on_ready() {
    loop_thread_ = std::this_thread::get_id();
    if (instance_ && builder_.on_second_instance) {
      instance_->serve([this](std::vector<std::string> args, std::string cwd) {
        backend_->post([this, args = std::move(args), cwd = std::move(cwd)]() mutable {
          base::json::Array list;
          for (const auto& arg : args) list.emplace_back(arg);
          backend_->notice("second-instance", Value(base::json::Object{{"args", Value(list)}}));
          builder_.on_second_instance(*this, std::move(args), std::move(cwd));
        });
      });
    }
    if (auto windows = backend_->create_windows(builder_.context); !windows) {
      fatal("failed to create the windows: " + windows.error());
    }
    if (builder_.setup) {
      if (auto setup = builder_.setup(*this); !setup) {
        fatal("error while setting up the application: " + setup.error());
      }
    }
    on_run_event_(*this, RunEvent{RunEventKind::Ready, std::nullopt});
    backend_->notice("ready", Value(nullptr));
  }

  // Every call is checked before anything runs: facility commands against the grants, the
  // application's own commands against the caller (its own origin, its one window).
  void dispatch(Invocation call) {
    const Context& context = builder_.context;
    const bool own_origin = !context.app_origin.empty() && call.origin == context.app_origin;
    if (call.command.starts_with(kPluginPrefix)) {
      if (auto granted = check_grant(context.authority, call.command,
                                     Caller{.window = call.window, .app_origin = own_origin});
          !granted) {
        call.responder.reject(granted.error());
        return;
      }
      facilities_->run(call);
      return;
    }
    if (!own_origin || context.windows.empty() || call.window != context.windows.front().label) {
      call.responder.reject(foreign_caller_text(call.command));
      return;
    }
    if (builder_.invoke_handler && builder_.invoke_handler(*this, call)) return;
    call.responder.reject(command_not_found_text(call.command));
  }

  // The page decides when it listens for the close request; otherwise the window closes.
  bool on_close_requested(std::string_view label) {
    auto listeners = facilities_->window_listeners_of(kCloseRequestedEvent, label);
    if (listeners.empty()) return false;
    (void)backend_->emit(kCloseRequestedEvent, Value(base::json::Object{{"label", Value(label)}}),
                         listeners);
    return true;
  }

  // The process facility's restart: the ordinary exit path, then the same program again with
  // the same arguments once this instance has let go of the single-instance guard.
  void restart() {
    restart_requested_ = true;
    backend_->post([this] { request_exit(0); });
  }

  void start_again() {
    instance_.reset();
    auto program = platform::current_executable();
    if (!program) {
      base::log::error(base::log::kTargetLib, "restart failed: " + program.error());
      return;
    }
    platform::SpawnOptions options;
    options.stdout_mode = platform::Stdio::kInherit;
    options.stderr_mode = platform::Stdio::kInherit;
    std::vector<std::string> args(args_.begin() + (args_.empty() ? 0 : 1), args_.end());
    if (auto started = platform::spawn_detached({.program = *program, .args = args}, options);
        !started) {
      base::log::error(base::log::kTargetLib, "restart failed: " + started.error());
    }
  }

  void request_exit(std::optional<int> code, bool session_ending = false) {
    if (exiting_) return;
    exiting_ = true;
    backend_->notice("run-event", Value(base::json::Object{{"name", Value("ExitRequested")}}));
    on_run_event_(*this, RunEvent{RunEventKind::ExitRequested, code, session_ending});
    exit_code_ = code.value_or(0);
    backend_->quit_loop();
  }

  [[noreturn]] static void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(101);
  }

  std::unique_ptr<Backend> backend_;
  Builder builder_;
  std::vector<std::string> args_;
  RunEventHandler on_run_event_;
  HostPaths paths_;
  StateRegistry state_;
  std::unique_ptr<base::rt::Runtime> runtime_;
  std::unique_ptr<SingleInstance> instance_;
  std::unique_ptr<Facilities> facilities_;
  bool restart_requested_ = false;
  std::thread::id loop_thread_;
  bool exiting_ = false;
  int exit_code_ = 0;
};

}  // namespace

int run_application(std::unique_ptr<Backend> backend, Builder builder,
                    std::vector<std::string> args, RunEventHandler on_run_event) {
  FrameworkApp app(std::move(backend), std::move(builder), std::move(args),
                   std::move(on_run_event));
  return app.run();
}

}  // namespace shell
