/*
 * Runs the application without a display: JSON lines from standard input become calls, tray events
 * and window changes, and answers, events and state leave as JSON lines on standard output. A
 * detached reader thread only queues the lines, and the thread inside run_loop takes them off one
 * at a time, so they are handled in input order. Windows, menu items and trays are plain objects
 * in memory that a state request describes. The hooks must be set before run_loop, because the
 * loop and the line handlers read them without a lock.
 */
#include "shell/headless/headless_backend.h"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/stdout_lines.h"

namespace shell {
namespace {

using base::json::Array;
using base::json::Object;

void write_message(const Value& message) {
  base::write_stdout_line(base::json::dump(message));
}

// A log record on standard output is a protocol line too, so that no logged text can pass
// for an answer of ours.
std::string log_record_message(std::string_view record) {
  return base::json::dump(Value(Object{{"log", Value(std::string(record))}}));
}

// A window reduced to three flags. The mutex guards those flags against calls from other threads;
// config_ is not changed after construction, so label() reads it without the lock.
class HeadlessWindow final : public Window {
 public:
  explicit HeadlessWindow(const WindowConfig& config) : config_(config) {
    visible_ = config.visible;
    // Focus starts equal to visibility. From here on a hidden window is never focused: hide clears
    // both flags and set_focus refuses a hidden window.
    focused_ = config.visible;
  }

  std::string_view label() const override { return config_.label; }
  // Showing neither undoes a minimize nor gives focus, so bringing a window to the front also
  // takes unminimize and set_focus.
  base::Status show() override {
    std::lock_guard lock(mutex_);
    visible_ = true;
    return base::ok();
  }
  base::Status hide() override {
    std::lock_guard lock(mutex_);
    visible_ = false;
    focused_ = false;
    return base::ok();
  }
  base::Status unminimize() override {
    std::lock_guard lock(mutex_);
    minimized_ = false;
    return base::ok();
  }
  base::Status set_focus() override {
    std::lock_guard lock(mutex_);
    // A request for focus on a hidden window succeeds without effect, so show has to come before
    // set_focus.
    if (visible_) focused_ = true;
    return base::ok();
  }
  // Not part of the Window interface: the "minimize" control line calls it directly. The window
  // stays visible in the model, so state can report visible and minimized as true together.
  void minimize() {
    std::lock_guard lock(mutex_);
    minimized_ = true;
    focused_ = false;
  }

  Value describe() const {
    // Held for the whole object, so that the three flags come from the same moment.
    std::lock_guard lock(mutex_);
    return Value(Object{{"label", Value(config_.label)},
                        {"title", Value(config_.title)},
                        {"url", Value(config_.url)},
                        {"width", Value(config_.width)},
                        {"height", Value(config_.height)},
                        {"visible", Value(visible_)},
                        {"minimized", Value(minimized_)},
                        {"focused", Value(focused_)}});
  }

 private:
  WindowConfig config_;
  mutable std::mutex mutex_;
  bool visible_ = true;
  bool minimized_ = false;
  bool focused_ = false;
};

// Only the text can change after construction, so it is the one member that needs the mutex; id()
// hands out a view of a string that stays put for the life of the item.
class HeadlessMenuItem final : public MenuItem {
 public:
  HeadlessMenuItem(std::string id, std::string text, bool enabled)
      : id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}
  std::string_view id() const override { return id_; }
  base::Status set_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    text_ = std::string(text);
    return base::ok();
  }
  Value describe() const {
    std::lock_guard lock(mutex_);
    return Value(Object{{"id", Value(id_)}, {"text", Value(text_)}, {"enabled", Value(enabled_)}});
  }

 private:
  std::string id_;
  mutable std::mutex mutex_;
  std::string text_;
  bool enabled_;
};

// Keeps the definition together with its callbacks, which handle_control runs when a line plays a
// menu choice or an icon event.
class HeadlessTray final : public Tray {
 public:
  explicit HeadlessTray(TrayDefinition definition) : definition_(std::move(definition)) {}
  const TrayDefinition& definition() const { return definition_; }

 private:
  TrayDefinition definition_;
};

// The member `key` of `line` looked up in `names`; `fallback` when the member is missing.
template <class T>
std::optional<T> pick(const Value& line, std::string_view key, T fallback,
                      std::initializer_list<std::pair<std::string_view, T>> names) {
  // A missing member and a wrong one differ: with no "button" the result is the fallback, while
  // "button": 1 or an unknown name gives nothing, which the caller reports as an error.
  const Value* member = line.find(key);
  if (member == nullptr) return fallback;
  if (!member->is_string()) return std::nullopt;
  for (const auto& [name, value] : names) {
    if (member->as_string() == name) return value;
  }
  return std::nullopt;
}

// Each member has a default, so {} is a left click with the button up and {"kind": "enter"}
// changes the kind alone. One bad member refuses the whole event.
std::optional<TrayIconEvent> parse_icon_event(const Value& line) {
  using Event = TrayIconEvent;
  const auto kind = pick(line, "kind", Event::Kind::Click,
                         {{"click", Event::Kind::Click},
                          {"double-click", Event::Kind::DoubleClick},
                          {"enter", Event::Kind::Enter},
                          {"move", Event::Kind::Move},
                          {"leave", Event::Kind::Leave}});
  const auto button = pick(line, "button", Event::Button::Left,
                           {{"left", Event::Button::Left},
                            {"right", Event::Button::Right},
                            {"middle", Event::Button::Middle}});
  const auto state = pick(line, "state", Event::ButtonState::Up,
                          {{"up", Event::ButtonState::Up}, {"down", Event::ButtonState::Down}});
  if (!kind || !button || !state) return std::nullopt;
  return Event{.kind = *kind, .button = *button, .state = *state};
}

class HeadlessBackend final : public Backend {
 public:
  void set_hooks(BackendHooks hooks) override { hooks_ = std::move(hooks); }

  base::Status create_windows(const Context& context) override {
    // Kept as the origin of calls whose line does not name one.
    app_origin_ = context.app_origin;
    for (const auto& config : context.windows) {
      windows_.push_back(std::make_shared<HeadlessWindow>(config));
    }
    return base::ok();
  }

  // Gives null for a label that is unknown or already destroyed. The caller shares ownership, so a
  // window it still holds outlives its removal from the list.
  std::shared_ptr<Window> window(std::string_view label) override {
    for (const auto& window : windows_) {
      if (window->label() == label) return window;
    }
    return nullptr;
  }

  // The harness is every listener at once: each event goes out once, listened for or not.
  base::Status emit(std::string_view event, const Value& payload,
                    const std::vector<EventListener>&) override {
    write_message(Value(Object{{"event", Value(std::string(event))}, {"payload", payload}}));
    return base::ok();
  }

  base::Status destroy_window(std::string_view label) override {
    std::erase_if(windows_, [&](const auto& window) { return window->label() == label; });
    // Of two windows, destroying the first leaves one and the hook stays quiet; destroying the
    // second empties the list and runs it.
    if (windows_.empty() && hooks_.last_window_closed) hooks_.last_window_closed();
    return base::ok();
  }

  base::Status open_url(std::string_view url) override {
    write_message(Value(Object{{"harness", Value("open-url")}, {"url", Value(url)}}));
    return base::ok();
  }

  void show_dialog(DialogRequest request, std::function<void(bool)> done) override {
    // Ids count up from 1 and are not used again, so a late answer cannot reach a newer dialog.
    const std::uint64_t id = next_dialog_++;
    // Indexed by the numeric value of the request's kind, so the order here must follow the order
    // of that enum.
    static constexpr const char* kKinds[] = {"message", "ask", "confirm"};
    write_message(Value(Object{{"harness", Value("dialog")},
                               {"id", Value(id)},
                               {"kind", Value(kKinds[static_cast<int>(request.kind)])},
                               {"title", Value(request.title)},
                               {"message", Value(request.message)},
                               {"level", Value(request.level)},
                               {"ok_label", Value(request.ok_label)},
                               {"cancel_label", Value(request.cancel_label)}}));
    // The call returns without waiting; the callback stays here until a "dialog" control line
    // brings the answer. When called on the loop thread, it is stored before that line can be
    // handled, since the line has to wait in the queue.
    dialogs_[id] = std::move(done);
  }

  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(std::move(fn));
    }
    // Notified after the lock is released, so the woken loop does not run straight into a mutex
    // that is still held.
    queue_ready_.notify_one();
  }

  base::Result<std::shared_ptr<MenuItem>> create_menu_item(std::string id, std::string text,
                                                           bool enabled) override {
    return std::shared_ptr<MenuItem>(
        std::make_shared<HeadlessMenuItem>(std::move(id), std::move(text), enabled));
  }

  base::Result<std::unique_ptr<Tray>> create_tray(TrayDefinition definition) override {
    // The backend keeps the tray for the life of the program; the handle owns nothing.
    trays_.push_back(std::make_shared<HeadlessTray>(std::move(definition)));
    return std::make_unique<Tray>();
  }

  void run_loop() override {
    // Lines may be queued while the ready hook runs, but none is handled before it returns. The
    // thread is detached because it can be blocked in getline, and a join would keep the loop from
    // returning until input came.
    std::thread(&HeadlessBackend::read_input, this).detach();
    if (hooks_.ready) hooks_.ready();
    while (true) {
      std::function<void()> next;
      {
        std::unique_lock lock(queue_mutex_);
        queue_ready_.wait(lock, [&] { return quit_ || !queue_.empty(); });
        // Checked before the queue, so tasks still waiting when quit_loop is called are dropped.
        if (quit_) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with the mutex released: a task may itself call post or quit_loop, which would
      // deadlock on a lock held here.
      next();
    }
  }

  void quit_loop() override {
    std::lock_guard lock(queue_mutex_);
    // A task that is already running finishes first; the loop sees the flag when it next waits.
    quit_ = true;
    queue_ready_.notify_all();
  }

  void show_start_failure(const StartFailure& failure) override {
    write_message(Value(Object{{"harness", Value("start-failure")},
                               {"title", Value(failure.title)},
                               {"message", Value(failure.message)}}));
  }

  void notice(std::string_view kind, const Value& details) override {
    // The kind goes first and the members of the details follow at the same level. Details that
    // are not an object are left out.
    Object message{{"harness", Value(std::string(kind))}};
    if (details.is_object()) {
      for (const auto& member : details.as_object()) message.push_back(member);
    }
    write_message(Value(std::move(message)));
  }

 private:
  // Reads the input lines on a thread of its own; every line is handled on the loop thread.
  // End of input is the page going away: the window closes and the exit path runs.
  void read_input() {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      // The line is copied into the task, because the reader overwrites its own string with the
      // next one.
      post([this, line] { handle_line(line); });
    }
    // Queued behind every line already read, so a last call just before the end of input is still
    // dispatched before the windows go.
    post([this] {
      windows_.clear();
      if (hooks_.last_window_closed) hooks_.last_window_closed();
    });
  }

  void handle_line(const std::string& text) {
    // Parsed with the same option as a real page's message, so a command sees the same text from
    // either.
    auto parsed = base::json::parse(text, {.keep_lone_surrogates = true});
    if (!parsed || !parsed->is_object()) {
      harness_error(parsed ? "a line must be a JSON object" : parsed.error());
      return;
    }
    const Value& line = *parsed;
    // A line with both members counts as a call; its "control" is ignored.
    if (const Value* cmd = line.find("cmd")) {
      handle_call(line, *cmd);
      return;
    }
    if (const Value* control = line.find("control"); control && control->is_string()) {
      handle_control(control->as_string(), line);
      return;
    }
    harness_error("a line needs \"cmd\" or \"control\"");
  }

  void handle_call(const Value& line, const Value& cmd) {
    const Value* id_member = line.find("id");
    // The id is echoed as it came, of whatever JSON type; a call without one is answered with a
    // null id.
    Value id = id_member ? *id_member : Value(nullptr);
    if (!cmd.is_string()) {
      harness_error("\"cmd\" must be a string");
      return;
    }
    const Value* args = line.find("args");
    const Value* window = line.find("window");
    const Value* origin = line.find("origin");
    // Answers go straight out, whichever thread gives them: an answer given during the
    // dispatcher call is out before anything the command set in motion (such as an exit).
    Responder responder([id](base::Result<Value> result) {
      if (result) {
        write_message(Value(Object{{"id", id}, {"ok", Value(true)}, {"value", *result}}));
      } else {
        write_message(
            Value(Object{{"id", id}, {"ok", Value(false)}, {"error", Value(result.error())}}));
      }
    });
    if (!hooks_.invoke) return;
    // With only "cmd" given, the call has empty arguments, comes from window "main" and carries
    // the application's own origin. A window or origin that is not a string falls back the same
    // way.
    hooks_.invoke(Invocation{
        .command = cmd.as_string(),
        .args = args ? *args : Value(Object{}),
        .window = window && window->is_string() ? window->as_string() : std::string("main"),
        .origin = origin && origin->is_string() ? origin->as_string() : app_origin_,
        .responder = std::move(responder),
    });
  }

  void handle_control(const std::string& control, const Value& line) {
    if (control == "state") {
      write_message(state());
    } else if (control == "tray-menu") {
      const Value* id = line.find("id");
      if (!id || !id->is_string()) return harness_error("tray-menu needs \"id\"");
      // The id is not looked up in the menus: every tray with a callback receives it and has to
      // decide for itself.
      for (const auto& tray : trays_) {
        if (tray->definition().on_menu_event) tray->definition().on_menu_event(id->as_string());
      }
    } else if (control == "tray-icon") {
      auto event = parse_icon_event(line);
      if (!event) return harness_error("unknown tray-icon event");
      for (const auto& tray : trays_) {
        if (tray->definition().on_icon_event) tray->definition().on_icon_event(*event);
      }
    } else if (control == "minimize") {
      for (const auto& window : windows_) window->minimize();
    } else if (control == "close") {
      // Closes all windows without asking, as the end of input does; "close-request" below is the
      // road that lets the application object.
      windows_.clear();
      if (hooks_.last_window_closed) hooks_.last_window_closed();
    } else if (control == "end-session") {
      if (hooks_.session_ending) hooks_.session_ending();
    } else if (control == "reload") {
      if (hooks_.page_loaded) hooks_.page_loaded("main");
    } else if (control == "close-request") {
      // True from the hook means the application has dealt with the request and the window stays.
      // Without a hook, or on false, the window is destroyed.
      const bool taken = hooks_.close_requested && hooks_.close_requested("main");
      if (!taken) (void)destroy_window("main");
    } else if (control == "dialog") {
      const Value* id = line.find("id");
      const Value* answer = line.find("answer");
      // An id that does not read as an unsigned number ends up at end(), the same as one that is
      // not open.
      auto found = id && id->as_u64() ? dialogs_.find(*id->as_u64()) : dialogs_.end();
      if (found == dialogs_.end()) return harness_error("no open dialog with that id");
      // Taken out of the map before it runs, so the callback can open another dialog and a
      // repeated answer finds no entry.
      auto done = std::move(found->second);
      dialogs_.erase(found);
      // A line without "answer" counts as a refusal.
      done(answer && answer->as_bool());
    } else {
      harness_error("unknown control \"" + control + "\"");
    }
  }

  Value state() const {
    Array windows;
    for (const auto& window : windows_) windows.push_back(window->describe());
    Array trays;
    for (const auto& tray : trays_) {
      const auto& definition = tray->definition();
      Array menu;
      for (const auto& item : definition.menu) {
        // A null entry in the menu stands for a separator.
        if (!item) {
          menu.push_back(Value(Object{{"separator", Value(true)}}));
        } else {
          // The cast relies on every item coming from create_menu_item of this backend; an item of
          // another class here would be undefined behaviour.
          menu.push_back(static_cast<const HeadlessMenuItem&>(*item).describe());
        }
      }
      // Stays null for a tray without an icon; otherwise only the size is reported, not the
      // pixels.
      Value icon(nullptr);
      if (definition.icon) {
        icon = Value(Object{{"width", Value(definition.icon->width)},
                            {"height", Value(definition.icon->height)}});
      }
      trays.push_back(Value(Object{{"tooltip", Value(definition.tooltip)},
                                   {"icon", icon},
                                   {"menu_on_left_click", Value(definition.menu_on_left_click)},
                                   {"menu", Value(std::move(menu))}}));
    }
    return Value(Object{{"harness", Value("state")},
                        {"windows", Value(std::move(windows))},
                        {"trays", Value(std::move(trays))}});
  }

  void harness_error(const std::string& text) {
    write_message(Value(Object{{"harness", Value("error")}, {"error", Value(text)}}));
  }

  BackendHooks hooks_;
  std::string app_origin_;
  std::map<std::uint64_t, std::function<void(bool)>> dialogs_;
  std::uint64_t next_dialog_ = 1;
  std::vector<std::shared_ptr<HeadlessWindow>> windows_;
  std::vector<std::shared_ptr<HeadlessTray>> trays_;
  // Guards queue_ and quit_ alone. The other members have no lock, so work that touches them from
  // another thread should go through post.
  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
};

}  // namespace

std::unique_ptr<Backend> make_headless_backend() {
  // Set before the backend exists, so that records logged from then on are wrapped: the record hi
  // leaves as {"log":"hi"}.
  base::set_stdout_record_format(&log_record_message);
  return std::make_unique<HeadlessBackend>();
}

}  // namespace shell
