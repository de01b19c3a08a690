#pragma once
// The messages between the page's entry point (ipc_bridge.js) and a web-view backend: the
// command calls the page posts, and the scripts that answer them and deliver events.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "shell/framework.h"

namespace shell {

struct PageCall {
  std::string id;  // the page's call number as JSON text
  std::string command;
  Value args;  // an empty object when the page sent none
};

// A posted message {"id":N,"cmd":"...","args":{...}}; nothing when it is not one.
std::optional<PageCall> parse_page_call(std::string_view text);

// The script that settles call `id` with `answer` in the page.
std::string answer_script(const std::string& id, const base::Result<Value>& answer);

// The script that hands `event` with `payload` to `listener`'s handler in the page.
std::string event_script(const EventListener& listener, std::string_view event,
                         const Value& payload);

}  // namespace shell
