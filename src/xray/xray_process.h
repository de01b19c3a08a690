#pragma once
// The core process slot: the one core that the client runs, its start from a configuration
// text, restart from the stored file, stop and running test, and the port check before a start.
//
// Every operation is synchronous and blocks the calling thread while it waits for a process.
// Whole start, restart and stop sequences follow one another; the slot itself is locked only
// briefly, so the running test never waits for a start.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "shell/paths.h"

namespace xray {

// Stops a running core, stores `config` unchanged as config.json and starts the core on it.
// Nothing is rolled back when a later step fails.
base::Status start_xray_with_config(const shell::Paths& paths, std::string_view config);

// ensure_port_free(`local_port`), then start_xray_with_config(`config`), as one sequence: an
// overlapping start cannot take its own core, half-started, for a stranger on the port.
base::Status start_xray_on_port(const shell::Paths& paths, std::uint16_t local_port,
                                std::string_view config);

// Starts the core again from the stored config.json.
base::Status restart_xray_from_config(const shell::Paths& paths);

// Stops the running core and waits for it to end; with no core it does nothing and succeeds.
base::Status stop_xray_process();

// True while the core of the slot runs; a core that has ended is forgotten here.
bool is_xray_running();

// Succeeds when a core runs (it may hold the port itself) or when `port` can be bound on
// 127.0.0.1 right now.
base::Status ensure_port_free(std::uint16_t port);

// Ends core processes that an earlier run of this installation left behind (found by their
// program path); answers how many were found and stopped. A PowerShell that runs longer than
// `limit` is ended and the clean-up fails.
base::Result<std::uint64_t> cleanup_orphan_xray(const shell::Paths& paths,
                                                std::chrono::milliseconds limit);

}  // namespace xray
