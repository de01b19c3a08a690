#include "src/lib/app.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app_config/app_config.h"
#include "app_config/assets.h"
#include "app_config/context.h"
#include "base/logger.h"
#include "base/runtime.h"
#include "platform/files.h"
#include "src/endpoint_manager/endpoint_manager.h"
#include "src/lib/dispatcher.h"
#include "src/lib/exit_cleanup.h"
#include "src/lib/machine_state.h"
#include "src/lib/startup_cleanup.h"
#include "src/lib/tray.h"
#include "src/proxy/kill_switch.h"
#include "src/proxy_guard/guard_client.h"
#include "src/xray/xray_process.h"
#include "src/xray/xray_query.h"

namespace nortwick {
namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
constexpr std::uint16_t kDefaultLocalPort = 10808;
constexpr std::string_view kQuitArgument = "--quit";

void startup_log(const std::string& message) {
  base::log::info(base::log::kTargetLib, "[startup-cleanup] " + message);
}

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(101);
}

// Runs the context generation on a thread with a large stack; the context is big.
shell::Context build_context() {
  shell::Context context;
  bool failed = false;
  auto started = platform::run_on_thread_with_stack(kContextThreadStack, [&] {
    try {
      context = app_config::generate_app_context(app_config::embedded_assets());
    } catch (...) {
      failed = true;
    }
  });
  if (!started)
    fatal("failed to spawn the 8 MiB thread that builds the context: " + started.error());
  if (failed) {
    std::fprintf(stderr, "creating the application context failed\n");
    std::_Exit(101);
  }
  return context;
}

}  // namespace

bool has_minimized_arg(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == app_config::kAutostartArgument) return true;
  }
  return false;
}

base::Status setup_app(shell::App& app) {
  // 1. The guard state; without it no proxy change can be made safely.
  if (auto guard = proxy_guard::init_proxy_guard(app.paths()); !guard) {
    return base::fail(guard.error());
  }

  // The page hears of a core that ends by itself and of a guard started again at once,
  // whichever page is loaded then.
  xray::set_core_exit_listener([&app] { emit_machine_changed(app); });
  proxy_guard::set_guard_restarted_listener([&app] { emit_machine_changed(app); });

  // 2.-5. Clean up what an earlier run left behind. Each step runs whatever the others gave.
  std::vector<std::uint16_t> ports = xray::local_inbound_ports(app.paths());
  if (ports.empty()) ports = {kDefaultLocalPort};

  if (auto cleared = proxy_guard::cleanup_stale_proxy(ports); !cleared) {
    startup_log("系统代理残留检查失败: " + cleared.error());
  } else if (*cleared) {
    startup_log("已清除残留的系统代理设置");
  }

  // The orphan cores and the leftover rules go through PowerShell, off this thread.
  start_startup_cleanup(app.paths());

  // 6.-9. The endpoint manager, the pending update and the endpoint start-up task.
  auto data_dir = app.paths().app_data_dir();
  if (!data_dir) fatal("Failed to get app data dir: " + data_dir.error());

  app.state().manage(std::make_shared<endpoint_manager::EndpointManagerState>(
      endpoint_manager::endpoint_manager_new(*data_dir / "endpoint_cache.json")));
  app.state().manage(std::make_shared<endpoint_manager::PendingUpdateState>());
  app.runtime().spawn(endpoint_manager::endpoint_manager_startup(app));

  // 10.-12. The tray, and the window hidden when started minimised.
  auto main_window = app.window("main");
  if (!main_window) fatal("the window \"main\" does not exist");

  if (auto tray = build_tray(app, main_window); !tray) return base::fail(tray.error());

  if (has_minimized_arg(app.args())) (void)main_window->hide();
  return base::ok();
}

void on_run_event(shell::App&, const shell::RunEvent& event) {
  if (event.kind == shell::RunEventKind::ExitRequested || event.kind == shell::RunEventKind::Exit) {
    mark_quitting();
    // Nothing reports to a page that is going away.
    xray::set_core_exit_listener(nullptr);
    proxy_guard::set_guard_restarted_listener(nullptr);
    if (event.session_ending) {
      exit_cleanup_at_session_end();
    } else {
      exit_cleanup();
    }
  }
}

bool has_quit_arg(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == kQuitArgument) return true;
  }
  return false;
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args) {
  if (has_quit_arg(args)) {
    mark_quitting();
    app.exit(0);
    return;
  }
  show_main_window(app);
}

void run(std::unique_ptr<shell::Backend> backend, int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  shell::Builder builder;
  builder.logger = shell::LoggerFacility{
      .level = base::log::Level::Info,
      .to_stdout = true,
      .file_base_name = "nortwick",
      .max_file_bytes = 5'242'880,
      .keep_rotated = 2,
  };
  builder.on_second_instance = [](shell::App& app, std::vector<std::string> second_args,
                                  std::string) { on_second_instance(app, second_args); };
  // "--quit" asks the running instance to end; with none running there is nothing to end.
  builder.ends_running_instance = has_quit_arg;
  builder.autostart_args = {std::string(app_config::kAutostartArgument)};
  builder.setup = setup_app;
  builder.invoke_handler = invoke_handler;
  builder.context = build_context();

  const int status =
      shell::run_application(std::move(backend), std::move(builder), std::move(args), on_run_event);
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads may still be inside a blocking body; the process ends without waiting.
  std::_Exit(status);
}

}  // namespace nortwick
