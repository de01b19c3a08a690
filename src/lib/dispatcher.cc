/*
 * Takes each page call from its command name to an answer through one static table. invoke_handler
 * finds the row, draws a place in the order of machine commands, then either decodes the arguments
 * and runs the body at once, or spawns run_task_command, which does the same inside a coroutine.
 * Decoding reads the JSON arguments first and the managed application states second, and a failure
 * in either rejects the call without running the body. After the answer or rejection, a machine
 * command gives its ticket back and has the changed machine state sent to the page. The state
 * shared between calls is the table and the tracker behind machine_commands().
 */
#include "src/lib/dispatcher.h"

#include "shell/args.h"
#include "src/endpoint_manager/endpoint_manager.h"
#include "src/lib/commands.h"
#include "src/lib/connection_commands.h"
#include "src/lib/endpoint_commands.h"
#include "src/lib/machine_state.h"
#include "src/lib/probes.h"
#include "src/lib/proxy_commands.h"
#include "src/lib/release_commands.h"
#include "src/lib/tray.h"

namespace nortwick {
namespace {

using enum ArgKind;
using enum Mode;
using enum Supplied;

// A row's mode and its body pointer must agree: InPlace rows fill the fifth field, while Task rows
// put nullptr there and the body sixth, and invoke_handler picks the pointer by mode without
// testing it. The argument keys and kinds must match what the body asks of Args, since an unlisted
// key aborts the process. A body that dereferences a managed state likewise needs that state
// listed in its row.
std::vector<CommandSpec> make_table() {
  return {
      {"get_machine_id", InPlace, {}, {}, cmd_get_machine_id},
      {"get_version", InPlace, {}, {}, cmd_get_version},
      {"get_platform", InPlace, {}, {}, cmd_get_platform},
      {"get_hostname", InPlace, {}, {}, cmd_get_hostname},
      {"find_available_port", InPlace, {{"startPort", Port}}, {}, cmd_find_available_port},
      {"check_port_available", InPlace, {{"port", Port}}, {}, cmd_check_port_available},
      {"write_log", InPlace, {{"line", Text}}, {}, cmd_write_log},
      {"get_log_path", InPlace, {}, {}, cmd_get_log_path},
      {"quit_app", InPlace, {}, {}, cmd_quit_app},
      {"update_tray",
       InPlace,
       {{"status", Text}, {"toggle", Text}, {"nodes", Text}, {"show", Text}, {"quit", Text}},
       {TrayMenuItems},
       cmd_update_tray},
      {"is_vpn_running", InPlace, {}, {}, cmd_is_vpn_running},
      {"check_xray_health", InPlace, {{"wasRunning", Flag}}, {}, cmd_check_xray_health},
      {"is_kill_switch_active", InPlace, {}, {}, cmd_is_kill_switch_active},
      {"clear_proxy", InPlace, {}, {}, cmd_clear_proxy},
      {"is_system_proxy_enabled", InPlace, {}, {}, cmd_is_system_proxy_enabled},
      {"get_system_proxy_info", InPlace, {}, {}, cmd_get_system_proxy_info},
      {"get_machine_state", Task, {}, {}, nullptr, cmd_get_machine_state},
      {"start_vpn",
       Task,
       {{"config", Text}, {"localPort", Port}},
       {EndpointManagerState},
       nullptr,
       cmd_start_vpn},
      {"start_xray",
       Task,
       {{"config", Text}, {"localPort", Port}},
       {EndpointManagerState},
       nullptr,
       cmd_start_xray},
      {"stop_vpn", Task, {}, {}, nullptr, cmd_stop_vpn},
      {"stop_xray", Task, {}, {}, nullptr, cmd_stop_xray},
      {"set_proxy",
       Task,
       {{"host", Text}, {"port", Port}},
       {EndpointManagerState},
       nullptr,
       cmd_set_proxy},
      {"restart_xray_process", Task, {}, {EndpointManagerState}, nullptr, cmd_restart_xray_process},
      {"apply_relay_delta",
       Task,
       {{"removeTagsJson", Text}, {"addOutboundsJson", Text}},
       {},
       nullptr,
       cmd_apply_relay_delta},
      {"get_xray_stats", Task, {}, {}, nullptr, cmd_get_xray_stats},
      {"enable_kill_switch",
       Task,
       {{"proxyPort", Port}, {"nodeIps", TextList}},
       {},
       nullptr,
       cmd_enable_kill_switch},
      {"disable_kill_switch", Task, {}, {}, nullptr, cmd_disable_kill_switch},
      {"get_api_base_url", Task, {}, {EndpointManagerState}, nullptr, cmd_get_api_base_url},
      {"probe_endpoints", Task, {}, {EndpointManagerState}, nullptr, cmd_probe_endpoints},
      {"report_api_failure",
       Task,
       {{"url", Text}},
       {EndpointManagerState},
       nullptr,
       cmd_report_api_failure},
      {"get_endpoint_list", Task, {}, {EndpointManagerState}, nullptr, cmd_get_endpoint_list},
      {"refresh_remote_endpoints",
       Task,
       {},
       {EndpointManagerState},
       nullptr,
       cmd_refresh_remote_endpoints},
      {"test_node_latency",
       Task,
       {{"address", Text}, {"port", Port}},
       {},
       nullptr,
       cmd_test_node_latency},
      {"probe_tunnel", Task, {{"localPort", Port}}, {}, nullptr, cmd_probe_tunnel},
      {"get_exit_ip", Task, {{"localPort", Port}}, {}, nullptr, cmd_get_exit_ip},
      {"check_client_version", Task, {}, {EndpointManagerState}, nullptr, cmd_check_client_version},
      {"check_app_update",
       Task,
       {},
       {EndpointManagerState, PendingUpdateState},
       nullptr,
       cmd_check_app_update},
      {"install_app_update", Task, {}, {PendingUpdateState}, nullptr, cmd_install_app_update},
  };
}

// For example, check_app_update without its second state fails with "state `PendingUpdateState` of
// command `check_app_update` is not managed".
std::string state_not_managed_text(std::string_view command, std::string_view state) {
  return "state `" + std::string(state) + "` of command `" + std::string(command) +
         "` is not managed";
}

// Converts one JSON argument and stores it under its key. The C++ type stored has to be the one
// the matching Args getter reads: a Port goes in as std::uint16_t because port() calls std::get
// for exactly that type, which throws on another alternative. On failure nothing is added and the
// shell's error text is passed on.
base::Status decode_one(const CommandSpec& spec, const ArgSpec& arg, const shell::Value& json,
                        Args& out) {
  switch (arg.kind) {
    case Text: {
      auto value = shell::arg_text(spec.name, json, arg.key);
      if (!value) return base::fail(value.error());
      out.add(arg.key, std::move(*value));
      return base::ok();
    }
    case Port: {
      auto value = shell::arg_u16(spec.name, json, arg.key);
      if (!value) return base::fail(value.error());
      out.add(arg.key, *value);
      return base::ok();
    }
    case Flag: {
      auto value = shell::arg_bool(spec.name, json, arg.key);
      if (!value) return base::fail(value.error());
      out.add(arg.key, *value);
      return base::ok();
    }
    case TextList: {
      auto value = shell::arg_text_list(spec.name, json, arg.key);
      if (!value) return base::fail(value.error());
      out.add(arg.key, std::move(*value));
      return base::ok();
    }
  }
  // Each listed kind has returned by now, so this is reached only by a value outside the
  // enumeration.
  return base::ok();
}

// Copies shared pointers to the managed states into the arguments, so a task keeps its states
// alive for as long as it holds its Args, even across suspensions. The first state that is absent
// ends the loop with an error, which lets bodies dereference the states their row lists without a
// null check.
base::Status take_supplied(shell::App& app, const CommandSpec& spec, Args& out) {
  for (Supplied supplied : spec.supplied) {
    switch (supplied) {
      case EndpointManagerState:
        out.endpoint_manager = app.state().get<endpoint_manager::EndpointManagerState>();
        if (!out.endpoint_manager) {
          return base::fail(state_not_managed_text(spec.name, "EndpointManagerState"));
        }
        break;
      case PendingUpdateState:
        out.pending_update = app.state().get<endpoint_manager::PendingUpdateState>();
        if (!out.pending_update) {
          return base::fail(state_not_managed_text(spec.name, "PendingUpdateState"));
        }
        break;
      case TrayMenuItems:
        // The qualified name is needed: after the using enum above, plain TrayMenuItems finds the
        // enumerator, not the struct.
        out.tray_items = app.state().get<nortwick::TrayMenuItems>();
        if (!out.tray_items) return base::fail(state_not_managed_text(spec.name, "TrayMenuItems"));
        break;
    }
  }
  return base::ok();
}

// Where a call stands among the machine commands: a machine command takes its ticket as it
// arrives and, once it has ended (answered, failed or refused), gives it back and has the
// machine reported to the page, whichever page is loaded by then.
struct MachineTicket {
  bool machine = false;
  std::uint64_t ticket = 0;

  // Other commands get the last ticket handed out without taking one. If start_vpn draws ticket 7
  // and get_machine_state arrives next, the latter also carries 7, but with machine false, so its
  // end cannot retire the ticket that start_vpn still holds.
  static MachineTicket on_arrival(std::string_view command) {
    if (is_machine_command(command)) return {true, machine_commands().begin()};
    return {false, machine_commands().received()};
  }

  // The ticket goes back before the report is built, so this command is no longer counted as
  // pending in it. A path that ends a machine command without calling this would leave the ticket
  // running, and later get_machine_state calls would wait out their full limit.
  void ended(shell::App& app) const {
    if (!machine) return;
    machine_commands().end(ticket);
    emit_machine_changed(app);
  }
};

// The task that runs one call of a task command. Its parameters live in the coroutine frame.
base::rt::Task<void> run_task_command(shell::App& app, const CommandSpec& spec,
                                      shell::Invocation call, MachineTicket ticket) {
  // Decoding happens inside the task, so a bad argument is rejected from here and invoke_handler
  // has already reported the call as taken. Holding spec by reference across suspensions works
  // because the table is never destroyed while the program runs tasks from it.
  auto args = decode_args(app, spec, call.args);
  if (!args) {
    call.responder.reject(args.error());
    ticket.ended(app);
    co_return;
  }
  // Set before the arguments are moved into the body; cmd_get_machine_state reads it to know which
  // earlier commands to wait for.
  args->machine_ticket = ticket.ticket;
  Answer answer = co_await spec.task(app, std::move(*args));
  // The caller's answer is handed over before the change report is emitted.
  call.responder.answer(std::move(answer));
  ticket.ended(app);
}

}  // namespace

// Built on the first call, with initialization guarded by the language against concurrent callers,
// and not changed afterwards. Row addresses therefore stay valid, which the pointers from
// find_command and the references held by running tasks depend on.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = make_table();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// JSON arguments come before managed states, so a call with both a bad argument and an absent
// state reports the argument.
base::Result<Args> decode_args(shell::App& app, const CommandSpec& spec, const shell::Value& args) {
  Args decoded(spec.name);
  for (const auto& arg : spec.args) {
    if (auto one = decode_one(spec, arg, args, decoded); !one) return base::fail(one.error());
  }
  if (auto supplied = take_supplied(app, spec, decoded); !supplied) {
    return base::fail(supplied.error());
  }
  return decoded;
}

// Returning false leaves the call untouched for the shell; after true the call has been answered
// or its contents moved into a task.
bool invoke_handler(shell::App& app, shell::Invocation& call) {
  const CommandSpec* spec = find_command(call.command);
  if (spec == nullptr) return false;
  // Drawn before decoding and spawning, so tickets follow the order of arrival, not the order in
  // which the runtime happens to start the tasks.
  const MachineTicket ticket = MachineTicket::on_arrival(spec->name);
  if (spec->mode == Mode::InPlace) {
    auto args = decode_args(app, *spec, call.args);
    if (!args) {
      call.responder.reject(args.error());
    } else {
      call.responder.answer(spec->in_place(app, *args));
    }
    // In-place commands need this too: clear_proxy runs here and is a machine command.
    ticket.ended(app);
    return true;
  }
  app.runtime().spawn(run_task_command(app, *spec, std::move(call), ticket));
  return true;
}

}  // namespace nortwick
