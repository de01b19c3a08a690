/*
 * Answers page calls to the shell's facilities. run() splits the command key at "|", picks a
 * handler by facility and sends its result through the call's responder; an answer left empty
 * becomes a "not supported" rejection, while dialogs and restart answer the responder themselves.
 * The event commands share one listener table, which the framework also reads for its own events
 * and clears for a window whose page is replaced. The store is made by the first store command, so
 * closing a resource fails until then.
 */
#include "shell/facilities.h"

#include "shell/args.h"
#include "shell/permissions.h"

namespace shell {
namespace {

using base::json::Object;

// Event names are plain words: letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Plain ranges keep the test independent of the locale, and each byte of a multi-byte UTF-8
    // character fails it. "tray/item-1" passes; "a.b" and "a b" do not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A value of another type counts as missing and gives the fallback, without an error. An empty
// string is a value and is returned as it is.
std::string optional_text(const Value& args, std::string_view key, std::string fallback = {}) {
  const Value* value = args.find(key);
  return value && value->is_string() ? value->as_string() : fallback;
}

}  // namespace

// The backend, context and paths are held by reference and must outlive this object.
Facilities::Facilities(Backend& backend, const Context& context, const Paths& paths,
                       std::vector<std::string> autostart_args, std::function<void()> restart)
    : backend_(backend),
      context_(context),
      paths_(paths),
      autostart_(context.product_name, std::move(autostart_args)),
      restart_(std::move(restart)) {}

// Answers copies in order of registration, so the result stays valid when the table changes while
// an event is being sent.
std::vector<EventListener> Facilities::listeners_of(std::string_view event) const {
  std::vector<EventListener> found;
  for (const auto& entry : listeners_) {
    if (entry.event == event) found.push_back(entry.listener);
  }
  return found;
}

std::vector<EventListener> Facilities::window_listeners_of(std::string_view event,
                                                           std::string_view label) const {
  std::vector<EventListener> found;
  for (const auto& entry : listeners_) {
    if (entry.event != event) continue;
    // A label match is enough whatever the kind: a listener with kind "Window" and label "main" is
    // found for "main" but not for "other". One stored without a target has kind "Any" and is
    // found for every label.
    if (entry.target_kind == "Any" || entry.target_label == label) found.push_back(entry.listener);
  }
  return found;
}

void Facilities::forget_listeners_of(std::string_view label) {
  // Compares the window that listens, not the label it targets: a listener in "main" aimed at
  // "other" goes when "main" gets a new page.
  std::erase_if(listeners_, [&](const Listener& entry) { return entry.listener.window == label; });
}

base::Result<Value> Facilities::run_event(std::string_view command, const Invocation& call) {
  const std::string key = "plugin:event|" + std::string(command);
  auto event = arg_text(key, call.args, "event");
  if (!event) return base::fail(event.error());
  // Checked before the command is looked at, so listening, unlistening and emitting all refuse the
  // same names.
  if (!valid_event_name(*event)) {
    return base::fail(invalid_argument_text(
        key, "event", "event names may hold only letters, digits, \"-\", \"/\", \":\" and \"_\""));
  }
  if (command == "listen") {
    const Value* handler = call.args.find("handler");
    if (!handler || !handler->as_u64()) {
      return base::fail(invalid_argument_text(key, "handler", "expected a handler number"));
    }
    Listener entry;
    entry.event = *event;
    // The window comes from the call, not from the arguments, so forget_listeners_of() can find
    // the entry later. Ids start at 1 and are not reused after a removal, so an old id cannot hit
    // a newer listener.
    entry.listener = EventListener{
        .id = next_listener_id_++, .window = call.window, .handler = *handler->as_u64()};
    const Value* target = call.args.find("target");
    entry.target_kind = target ? optional_text(*target, "kind", "Any") : "Any";
    entry.target_label = target ? optional_text(*target, "label") : "";
    listeners_.push_back(entry);
    return Value(entry.listener.id);
  }
  if (command == "unlisten") {
    const Value* id = call.args.find("eventId");
    if (!id || !id->as_u64()) {
      return base::fail(invalid_argument_text(key, "eventId", "expected a listener id"));
    }
    // Both the event and the id must match. When nothing does, the table stays as it is and the
    // call still succeeds with null.
    std::erase_if(listeners_, [&](const Listener& entry) {
      return entry.event == *event && entry.listener.id == *id->as_u64();
    });
    return Value(nullptr);
  }
  // emit and emit_to: from the page to the page's listeners.
  const Value* payload = call.args.find("payload");
  std::vector<EventListener> targets;
  if (command == "emit_to") {
    const Value* target = call.args.find("target");
    const std::string label = target ? optional_text(*target, "label") : "";
    // Without a label in the target, emit_to reaches every listener of the event, just as emit
    // does.
    targets = label.empty() ? listeners_of(*event) : window_listeners_of(*event, label);
  } else {
    targets = listeners_of(*event);
  }
  if (auto sent = backend_.emit(*event, payload ? *payload : Value(nullptr), targets); !sent) {
    return base::fail(sent.error());
  }
  return Value(nullptr);
}

base::Result<Value> Facilities::run_window(std::string_view command, const Invocation& call) {
  // A call that names no window acts on the one it came from.
  const std::string label = optional_text(call.args, "label", call.window);
  auto window = backend_.window(label);
  if (!window) return base::fail("window not found");
  if (command == "hide") {
    if (auto hidden = window->hide(); !hidden) return base::fail(hidden.error());
    return Value(nullptr);
  }
  // destroy: the window goes; when it was the last one, the program takes its exit path.
  if (auto destroyed = backend_.destroy_window(label); !destroyed) {
    return base::fail(destroyed.error());
  }
  return Value(nullptr);
}

base::Result<Value> Facilities::run_opener(std::string_view, const Invocation& call) {
  auto url = arg_text("plugin:opener|open_url", call.args, "url");
  if (!url) return base::fail(url.error());
  // An explicit null counts as no program named.
  if (const Value* with = call.args.find("with"); with && !with->is_null()) {
    return base::fail("opening with a named program is not supported");
  }
  // An lvalue to fall back on when the context has no "opener" entry, so the conditional below
  // picks a reference and copies no scope.
  static const Scope kNoScope;
  auto scope = context_.authority.facility_scopes.find("opener");
  if (!url_in_scope(scope == context_.authority.facility_scopes.end() ? kNoScope : scope->second,
                    *url)) {
    return base::fail("Not allowed to open url " + *url);
  }
  if (auto opened = backend_.open_url(with_lower_case_scheme(*url)); !opened) {
    return base::fail(opened.error());
  }
  return Value(nullptr);
}

std::optional<base::Result<Value>> Facilities::run_app(std::string_view command) {
  if (command == "name") return Value(context_.product_name);
  if (command == "version") return Value(context_.version);
  if (command == "identifier") return Value(context_.identifier);
  if (command == "shell_version") return Value(kShellVersion);
  return std::nullopt;
}

std::optional<base::Result<Value>> Facilities::run_autostart(std::string_view command) {
  if (command == "is_enabled") {
    auto enabled = autostart_.is_enabled();
    // Tests whether the query worked, not its answer: a disabled autostart is a success that holds
    // false.
    if (!enabled) return base::fail(enabled.error());
    return Value(*enabled);
  }
  base::Status done = command == "enable" ? autostart_.enable() : autostart_.disable();
  if (!done) return base::fail(done.error());
  return Value(nullptr);
}

// True means the call is answered or will be when the dialog closes, so run() must not answer it
// again. False leaves it untouched for run() to reject.
bool Facilities::run_dialog(std::string_view command, Invocation& call) {
  using Kind = DialogRequest::Kind;
  DialogRequest request;
  if (command == "message") {
    request.kind = Kind::Message;
    request.ok_label = optional_text(call.args, "okButtonLabel", "OK");
  } else if (command == "ask") {
    request.kind = Kind::Ask;
    request.ok_label = optional_text(call.args, "yesButtonLabel", "Yes");
    request.cancel_label = optional_text(call.args, "noButtonLabel", "No");
  } else if (command == "confirm") {
    request.kind = Kind::Confirm;
    request.ok_label = optional_text(call.args, "okButtonLabel", "OK");
    request.cancel_label = optional_text(call.args, "cancelButtonLabel", "Cancel");
  } else {
    return false;
  }
  auto message = arg_text("plugin:dialog|" + std::string(command), call.args, "message");
  if (!message) {
    call.responder.reject(message.error());
    return true;
  }
  request.message = *message;
  request.title = optional_text(call.args, "title", context_.product_name);
  request.level = optional_text(call.args, "kind", "info");
  request.window = call.window;
  // Read before the request is moved into the backend.
  const bool is_message = request.kind == Kind::Message;
  // The dialog outlives this call, so the callback keeps its own copy of the responder. A
  // cancelled confirm resolves to false; a message resolves to null however it was closed.
  backend_.show_dialog(std::move(request), [responder = call.responder, is_message](bool accepted) {
    responder.resolve(is_message ? Value(nullptr) : Value(accepted));
  });
  return true;
}

void Facilities::run(Invocation& call) {
  const std::string_view key = call.command;
  const std::string_view facility = facility_of(key);
  // "plugin:event|emit_to" gives "emit_to". In a key without "|", npos + 1 wraps to 0 and the
  // whole key is taken as the command.
  const std::string_view command = key.substr(key.find('|') + 1);
  std::optional<base::Result<Value>> answer;

  if (facility == "event") {
    answer = run_event(command, call);
  } else if (facility == "window" && (command == "hide" || command == "destroy")) {
    answer = run_window(command, call);
  } else if (facility == "opener" && command == "open_url") {
    answer = run_opener(command, call);
  } else if (facility == "app") {
    answer = run_app(command);
  } else if (facility == "autostart") {
    answer = run_autostart(command);
  } else if (facility == "dialog") {
    if (run_dialog(command, call)) return;
  } else if (facility == "process" && command == "restart") {
    // Answered first, since restart_ queues the exit of the program.
    call.responder.resolve(Value(nullptr));
    restart_();
    return;
  } else if (facility == "resources" && command == "close") {
    const Value* rid = call.args.find("rid");
    // The order guards each step: no store yet, no "rid", one that is no unsigned number and an id
    // the store fails to close all end in the same error.
    const bool closed = store_ && rid && rid->as_u64() && store_->close(*rid->as_u64());
    if (!closed) {
      answer = base::fail("resource id is invalid");
    } else {
      answer = Value(nullptr);
    }
  } else if (facility == "store") {
    // When the data folder cannot be found, the store stays unset and the next store command tries
    // again.
    if (!store_) {
      auto data_dir = paths_.app_data_dir();
      if (!data_dir) {
        call.responder.reject(data_dir.error());
        return;
      }
      store_ = std::make_unique<StoreFacility>(*data_dir, context_.protected_store_keys);
    }
    answer = store_->run(command, call.args);
  }

  if (!answer) {
    call.responder.reject(not_supported_text(key));
    return;
  }
  call.responder.answer(std::move(*answer));
}

}  // namespace shell
