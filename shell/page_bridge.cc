/*
 * Carries calls from a page to the application, and answers and events back to it as script text.
 * take_page_message parses a message and passes it to the invoke hook with a responder, which
 * later builds the answer script and runs it through the caller's RunInPage. Events go one way,
 * through emit_to_listeners. Nothing is stored between calls: the id copied into the responder is
 * what ties an answer to its call.
 */
#include "shell/page_bridge.h"

#include "base/logger.h"

namespace shell {

std::variant<PageCall, PageCallError> parse_page_call(std::string_view text) {
  // Lone surrogates are kept, so that the command's own argument check refuses them with an
  // answer rather than the call going unanswered.
  auto message = base::json::parse(text, {.keep_lone_surrogates = true});
  if (!message) return PageCallError{std::nullopt, "the message is not JSON: " + message.error()};
  if (!message->is_object()) return PageCallError{std::nullopt, "the message is not an object"};
  const Value* id = message->find("id");
  if (!id || !id->is_integer()) {
    // Without an integer id the page could not match an answer to its call, so the error carries
    // none and take_page_message only logs it.
    return PageCallError{std::nullopt, "the message has no integer \"id\""};
  }
  // Kept as JSON text, ready to be pasted into the answer script: id 7 with the result null
  // becomes (7, true, null).
  std::string call_id = base::json::dump(*id);
  const Value* cmd = message->find("cmd");
  if (!cmd || !cmd->is_string()) {
    return PageCallError{std::move(call_id), "the call has no \"cmd\" text"};
  }
  const Value* args = message->find("args");
  return PageCall{std::move(call_id), cmd->as_string(),
                  args ? *args : Value(base::json::Object{})};
}

std::string answer_script(const std::string& id, const base::Result<Value>& answer) {
  return "window.__NORTWICK_IPC_ANSWER__(" + id + ", " +
         (answer ? "true, " + base::json::dump(*answer)
                 : "false, " + base::json::quote(answer.error())) +
         ");";
}

std::string event_script(const EventListener& listener, std::string_view event,
                         const Value& payload) {
  const Value event_object(base::json::Object{
      {"event", Value(event)}, {"id", Value(listener.id)}, {"payload", payload}});
  // The check before the call lets a page that has not defined the function skip the event instead
  // of throwing.
  return "window.__NORTWICK_IPC_EVENT__ && window.__NORTWICK_IPC_EVENT__(" +
         std::to_string(listener.handler) + ", " + base::json::dump(event_object) + ");";
}

void take_page_message(const BackendHooks& hooks, std::string_view text, const std::string& window,
                       std::string origin, const RunInPage& answer) {
  auto parsed = parse_page_call(text);
  if (auto* error = std::get_if<PageCallError>(&parsed)) {
    base::log::warn(base::log::kTargetLib,
                    "a page call that cannot be answered as it stands (window " + window +
                        "): " + error->text);
    if (error->id) answer(window, answer_script(*error->id, base::fail(error->text)));
    return;
  }
  auto& call = std::get<PageCall>(parsed);
  // Window and id are copied, because the hook may answer after this function has returned.
  Responder responder([answer, window, id = call.id](base::Result<Value> result) {
    answer(window, answer_script(id, result));
  });
  if (!hooks.invoke) {
    responder.reject("the application takes no calls");
    return;
  }
  hooks.invoke(Invocation{
      .command = std::move(call.command),
      .args = std::move(call.args),
      .window = window,
      .origin = std::move(origin),
      .responder = std::move(responder),
  });
}

void emit_to_listeners(const std::vector<EventListener>& listeners, std::string_view event,
                       const Value& payload, const RunInPage& run) {
  for (const auto& listener : listeners) run(listener.window, event_script(listener, event, payload));
}

}  // namespace shell
