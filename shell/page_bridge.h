#pragma once
// The messages between the page's entry point (ipc_bridge.js) and a web-view backend: the
// command calls the page posts, and the scripts that answer them and deliver events. Both
// web-view backends hand what their page posts to take_page_message() and send events through
// emit_to_listeners(); only the calls into their toolkit are their own.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "shell/framework.h"

namespace shell {

struct PageCall {
  std::string id;  // the page's call number as JSON text
  std::string command;
  Value args;  // an empty object when the page sent none
};

// A posted message that is no call: why, and the call number to answer under when it has one.
struct PageCallError {
  std::optional<std::string> id;
  std::string text;
};

// A posted message {"id":N,"cmd":"...","args":{...}}, or why it is not one.
std::variant<PageCall, PageCallError> parse_page_call(std::string_view text);

// The script that settles call `id` with `answer` in the page.
std::string answer_script(const std::string& id, const base::Result<Value>& answer);

// The script that hands `event` with `payload` to `listener`'s handler in the page.
std::string event_script(const EventListener& listener, std::string_view event,
                         const Value& payload);

// Runs script `script` in the page of window `window`.
using RunInPage = std::function<void(const std::string& window, const std::string& script)>;

// Hands `text`, posted by the page of window `window` whose document is at `origin`, to
// `hooks.invoke`. `answer` runs each answer's script in that page; it may be called from any
// thread. A message that is no call is answered with an error when it carries a call number
// (the page's promise would otherwise wait for ever) and logged.
void take_page_message(const BackendHooks& hooks, std::string_view text, const std::string& window,
                       std::string origin, const RunInPage& answer);

// Sends `event` with `payload` to each of `listeners` in its window.
void emit_to_listeners(const std::vector<EventListener>& listeners, std::string_view event,
                       const Value& payload, const RunInPage& run);

}  // namespace shell
