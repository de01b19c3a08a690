#pragma once
// The application shell as the application sees it: the running application, its one
// window, events to the page, the tray, managed state and the command calls of the page.
// No toolkit type appears here; each backend (the web-view window, the headless harness)
// implements these interfaces.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "shell/paths.h"

namespace base::rt {
class Runtime;
}

namespace shell {

using base::json::Value;

// The answer channel of one command call. Exactly one answer goes back to the page: the
// first call of answer() wins and later ones are ignored. Usable from any thread.
class Responder {
 public:
  using Sink = std::function<void(base::Result<Value>)>;

  explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void answer(base::Result<Value> result) const {
    if (state_->done.exchange(true)) return;
    state_->sink(std::move(result));
  }
  void resolve(Value value) const { answer(std::move(value)); }
  void reject(std::string text) const { answer(base::fail(std::move(text))); }
  bool answered() const { return state_->done.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    std::atomic<bool> done{false};
    Sink sink;
  };
  std::shared_ptr<State> state_;
};

// One command call of the page, as the shell delivers it to the invoke handler.
struct Invocation {
  std::string command;
  Value args;          // the JSON object of named arguments
  std::string window;  // label of the calling window
  std::string
      origin;  // origin of the calling page ("scheme://host[:port]"), as the web view saw it
  Responder responder;
};

// The shell's own texts for refused calls.
std::string command_not_found_text(std::string_view command);
// A call from a page of another origin, or from another window than "main".
std::string foreign_caller_text(std::string_view command);
// A granted facility command that this shell does not carry out.
std::string not_supported_text(std::string_view key);

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind;
  std::optional<int> exit_code;  // ExitRequested: the requested code; none when the last
                                 // window closed
  // The user's session is ending: the system ends the process a few seconds after it asked.
  bool session_ending = false;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string_view label() const = 0;
  virtual base::Status show() = 0;
  virtual base::Status hide() = 0;
  virtual base::Status unminimize() = 0;
  virtual base::Status set_focus() = 0;
};

// The event that asks the page whether window "main" may close; see shell/README.md.
inline constexpr std::string_view kCloseRequestedEvent = "window://close-requested";

// A tray menu item whose text can change after the menu is built.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual std::string_view id() const = 0;
  virtual base::Status set_text(std::string_view text) = 0;
};

// A decoded image: 8-bit RGBA rows, top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes a PNG file into RGBA; the error is the decoder's text.
base::Result<Image> decode_png(std::string_view png_bytes);

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayDefinition {
  // Menu entries in order; an empty pointer is a separator.
  std::vector<std::shared_ptr<MenuItem>> menu;
  std::optional<Image> icon;
  std::string tooltip;
  bool menu_on_left_click = true;
  std::function<void(std::string_view item_id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

class Tray {
 public:
  virtual ~Tray() = default;
};

// Typed application state managed by the shell. Registering a type that is already
// registered keeps the old value and drops the new one.
class StateRegistry {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// The running application. Its methods may be called from the event-loop thread; post()
// and exit() and emit() from any thread.
class App {
 public:
  virtual ~App() = default;

  // The window with that label, or nothing when it does not exist (any more).
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;

  // Sends an event to every listener of the page.
  virtual base::Status emit(std::string_view event, const Value& payload) = 0;

  // Asks the application to exit with `code`: ExitRequested and Exit follow on the
  // event-loop thread.
  virtual void exit(int code) = 0;

  // Runs `fn` on the event-loop thread.
  virtual void post(std::function<void()> fn) = 0;

  virtual base::Result<std::shared_ptr<MenuItem>> create_menu_item(std::string id, std::string text,
                                                                   bool enabled) = 0;
  virtual base::Result<std::unique_ptr<Tray>> create_tray(TrayDefinition definition) = 0;

  virtual StateRegistry& state() = 0;
  virtual base::rt::Runtime& runtime() = 0;
  virtual const Paths& paths() const = 0;

  // The program's own arguments, program path first.
  virtual const std::vector<std::string>& args() const = 0;
};

}  // namespace shell
