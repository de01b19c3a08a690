#include "shell/page_bridge.h"

namespace shell {

std::optional<PageCall> parse_page_call(std::string_view text) {
  // Lone surrogates are kept, so that the command's own argument check refuses them with an
  // answer rather than the call going unanswered.
  auto message = base::json::parse(text, {.keep_lone_surrogates = true});
  if (!message || !message->is_object()) return std::nullopt;
  const Value* id = message->find("id");
  const Value* cmd = message->find("cmd");
  if (!id || !id->is_integer() || !cmd || !cmd->is_string()) return std::nullopt;
  const Value* args = message->find("args");
  return PageCall{base::json::dump(*id), cmd->as_string(),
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
  return "window.__NORTWICK_IPC_EVENT__ && window.__NORTWICK_IPC_EVENT__(" +
         std::to_string(listener.handler) + ", " + base::json::dump(event_object) + ");";
}

}  // namespace shell
