#pragma once
// The core process slot: the one core that the client runs, its start from a configuration
// text, restart from the stored file, stop and running test, and the port check before a start.
//
// Every operation is synchronous and blocks the calling thread while it waits for a process.
// Whole start, restart and stop sequences follow one another; the slot itself is locked only
// briefly, so the running test never waits for a start.
//
// A start counts only once the core's local inbound accepts a connection: a core that ends or
// never listens is a failed start that quotes the core's own last output. The core's output is
// read through pipes (each line still goes on to our standard error), and a watcher holds the
// process, so a core that ends by itself later is reported at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/paths.h"

namespace xray {

// How long a started core has to accept a connection on its local inbound.
inline constexpr std::chrono::milliseconds kCoreListenTimeoutMs{3000};
// How many of the core's last output lines are kept for the texts.
inline constexpr std::size_t kCoreOutputLines = 20;
inline constexpr std::string_view kCoreNotListening = "xray 启动后未能监听端口 ";
inline constexpr std::string_view kCoreExited = "xray 启动后退出";

// A core that ended by itself after its start had succeeded (never one that we stopped).
struct CoreExit {
  std::uint64_t start_id = 0;
  std::optional<int> code;  // nothing when the system could not tell
  std::string output;       // its last lines, decoded and trimmed
};

struct CoreState {
  bool running = false;
  std::uint64_t start_id = 0;               // the current or last start; 0 before any
  std::optional<std::uint16_t> local_port;  // of the running core
  std::optional<CoreExit> last_exit;
};

// Stops a running core, stores `config` unchanged as config.json and starts the core on it.
// Nothing is rolled back when a later step fails.
base::Status start_xray_with_config(const shell::Paths& paths, std::string_view config);

// ensure_port_free(`local_port`), then start_xray_with_config(`config`), as one sequence: an
// overlapping start cannot take its own core, half-started, for a stranger on the port.
base::Status start_xray_on_port(const shell::Paths& paths, std::uint16_t local_port,
                                std::string_view config);

// Starts the core again from the stored config.json; its local inbound is the one tagged
// "socks" there, else the port of the last start.
base::Status restart_xray_from_config(const shell::Paths& paths);

// Stops the running core and waits for it to end; with no core it does nothing and succeeds.
base::Status stop_xray_process();

// True while the core of the slot runs; a core that has ended is forgotten here.
bool is_xray_running();

// What the slot holds now, without waiting for a start.
CoreState core_state();

// Called on the watcher's thread each time a core ended by itself (after core_state() has
// taken it in). Set once at start-up, before any core is started.
void set_core_exit_listener(std::function<void()> listener);

// Succeeds when a core runs (it may hold the port itself) or when `port` can be bound on
// 127.0.0.1 right now.
base::Status ensure_port_free(std::uint16_t port);

// Ends core processes that an earlier run of this installation left behind (found by their
// program path); answers how many were found and stopped. A PowerShell that runs longer than
// `limit` is ended and the clean-up fails.
base::Result<std::uint64_t> cleanup_orphan_xray(const shell::Paths& paths,
                                                std::chrono::milliseconds limit);

}  // namespace xray
