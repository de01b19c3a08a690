#pragma once
// The IPC command dispatcher: the table of the 38 commands, argument decoding, and the hand-off
// of each call to its body, at once on the event-loop thread or as a task of the runtime.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/runtime.h"
#include "shell/app.h"

namespace endpoint_manager {
struct EndpointManagerState;
struct PendingUpdateState;
}  // namespace endpoint_manager

namespace nortwick {

struct TrayMenuItems;

enum class ArgKind { Text, Port, Flag, TextList };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// Values of the shell that a command receives besides its JSON arguments. The application
// handle is always given to the body.
enum class Supplied { EndpointManagerState, PendingUpdateState, TrayMenuItems };

enum class Mode { InPlace, Task };

// The decoded arguments of one call.
class Args {
 public:
  using Value = std::variant<std::string, std::uint16_t, bool, std::vector<std::string>>;

  explicit Args(std::string_view command) : command_(command) {}

  std::string_view command() const { return command_; }
  const std::string& text(std::string_view key) const { return get<std::string>(key); }
  std::uint16_t port(std::string_view key) const { return get<std::uint16_t>(key); }
  bool flag(std::string_view key) const { return get<bool>(key); }
  const std::vector<std::string>& texts(std::string_view key) const {
    return get<std::vector<std::string>>(key);
  }

  void add(std::string_view key, Value value) { values_.emplace_back(key, std::move(value)); }

  std::shared_ptr<endpoint_manager::EndpointManagerState> endpoint_manager;
  std::shared_ptr<endpoint_manager::PendingUpdateState> pending_update;
  std::shared_ptr<TrayMenuItems> tray_items;
  // A machine command's own place in the order of arrival; for `get_machine_state`, the last
  // machine command that arrived before it.
  std::uint64_t machine_ticket = 0;

 private:
  template <class T>
  const T& get(std::string_view key) const {
    for (const auto& [name, value] : values_) {
      if (name == key) return std::get<T>(value);
    }
    // Only a body that asks for a key its table row does not list gets here.
    std::abort();
  }

  std::string_view command_;
  std::vector<std::pair<std::string_view, Value>> values_;
};

using Answer = base::Result<shell::Value>;
using InPlaceBody = Answer (*)(shell::App&, const Args&);
using TaskBody = base::rt::Task<Answer> (*)(shell::App&, Args);

struct CommandSpec {
  std::string_view name;
  Mode mode;
  std::vector<ArgSpec> args;  // in decoding order
  std::vector<Supplied> supplied;
  InPlaceBody in_place = nullptr;
  TaskBody task = nullptr;
};

const std::vector<CommandSpec>& command_table();

// The row whose name equals `name` byte for byte, or nothing.
const CommandSpec* find_command(std::string_view name);

// Decodes the arguments in table order; the first missing or unconvertible one fails with the
// shell's text, and no later one is looked at.
base::Result<Args> decode_args(shell::App& app, const CommandSpec& spec, const shell::Value& args);

// The shell's invoke handler: takes every call of the 38 names over and answers it exactly
// once; leaves any other name to the shell.
bool invoke_handler(shell::App& app, shell::Invocation& call);

}  // namespace nortwick
