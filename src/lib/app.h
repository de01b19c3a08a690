#pragma once
// The program's spine: the application builder, the setup hook, the run-event handler and
// the second-start callback.

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/framework.h"

namespace nortwick {

// Builds the application on `backend` and runs its event loop; ends the process.
[[noreturn]] void run(std::unique_ptr<shell::Backend> backend, int argc, char** argv);

base::Status setup_app(shell::App& app);
void on_run_event(shell::App& app, const shell::RunEvent& event);
void on_second_instance(shell::App& app, const std::vector<std::string>& args);

// True when one of the program's own arguments equals "--minimized" exactly.
bool has_minimized_arg(const std::vector<std::string>& args);
// True when one of the arguments equals "--quit" exactly: a start that asks the running
// instance to end (and, with none running, ends at once).
bool has_quit_arg(const std::vector<std::string>& args);

}  // namespace nortwick
