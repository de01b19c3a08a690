#include "shell/webview2/webview2_backend.h"

#include <windows.h>
// clang-format off
#include <objbase.h>
#include <shellapi.h>
#include <shlwapi.h>
#include "WebView2.h"
// clang-format on

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include "base/logger.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/windows/wide.h"
#include "shell/assets.h"
#include "shell/page_bridge.h"
#include "shell/paths.h"
#include "shell/permissions.h"
#include "shell/webview2/dpi.h"
#include "shell/webview2/runtime.h"

namespace shell {

// The page's entry point script, embedded by the build.
std::string_view ipc_bridge_js();

namespace {

using base::json::Object;
using platform::windows::from_wide;
using platform::windows::to_wide;

constexpr UINT kPostedCall = WM_APP + 1;
constexpr UINT kTrayMessage = WM_APP + 2;
constexpr UINT kFirstMenuCommand = 100;
constexpr wchar_t kWindowClass[] = L"NortwickShellWindow";
constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW;
constexpr wchar_t kMessageClass[] = L"NortwickShellMessages";
// The runtime this SDK was made against; an older installed runtime refuses to start.
constexpr wchar_t kTargetRuntimeVersion[] = L"108.0.1462.37";
// Where a user without a (recent enough) runtime gets one.
constexpr char kRuntimeDownloadHint[] =
    "The window needs the Microsoft Edge WebView2 Runtime. Install it from its download page, "
    "https://developer.microsoft.com/microsoft-edge/webview2/, and start nortwick-desktop again.";

// The interface ids this backend answers for; the SDK header declares but does not define them.
IID iid(const wchar_t* text) {
  IID id{};
  IIDFromString(text, &id);
  return id;
}

// The reference count and interface lookup of a COM object of ours that implements
// `Interface` (whose id is `interface_id`).
template <class Interface>
class ComObject : public Interface {
 public:
  explicit ComObject(const wchar_t* interface_id) : iid_(iid(interface_id)) {}
  virtual ~ComObject() = default;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

 private:
  std::atomic<ULONG> refs_{1};
  IID iid_;
};

// One COM callback object around a function: WebView2 calls its Invoke.
template <class Interface, class... Args>
class Callback final : public ComObject<Interface> {
 public:
  Callback(const wchar_t* interface_id, std::function<HRESULT(Args...)> fn)
      : ComObject<Interface>(interface_id), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::function<HRESULT(Args...)> fn_;
};


// A COM pointer that releases what it holds.
template <class T>
class Com {
 public:
  Com() = default;
  explicit Com(T* p) : p_(p) {}
  Com(const Com& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  Com& operator=(Com other) {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Com() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** out() {
    if (p_) p_->Release();
    p_ = nullptr;
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A handler of ours, owned by the caller: the runtime takes a reference of its own for as long
// as it keeps the handler, and this one goes when the caller is done with it.
template <class Interface, class... Args>
Com<Interface> callback(const wchar_t* interface_id,
                        std::type_identity_t<std::function<HRESULT(Args...)>> fn) {
  return Com<Interface>(new Callback<Interface, Args...>(interface_id, std::move(fn)));
}

std::wstring co_text(const wchar_t* text) {
  return text == nullptr ? std::wstring() : std::wstring(text);
}

wchar_t* co_copy(const std::wstring& text) {
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy != nullptr) std::wcscpy(copy, text.c_str());
  return copy;
}

// The browser's timers of a hidden page: a window hidden to the tray still holds the connection,
// and the keep-alive's timers keep their periods there. The engine otherwise aligns them to whole
// seconds, and after five minutes hidden to whole minutes.
constexpr wchar_t kBrowserArguments[] =
    L"--disable-background-timer-throttling --disable-features=IntensiveWakeUpThrottling";

// The environment options the runtime asks for: the target version and the browser arguments.
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions> {
 public:
  EnvironmentOptions() : ComObject(L"{2fde08a8-1e9a-4766-8c05-95a9ceb9d1c5}") {}
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    *value = co_copy(arguments_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
    arguments_ = co_text(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override {
    *value = co_copy(language_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
    language_ = co_text(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    *value = co_copy(version_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    version_ = co_text(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return S_OK;
  }

 private:
  std::wstring arguments_ = kBrowserArguments;
  std::wstring language_;
  std::wstring version_ = kTargetRuntimeVersion;
};

// "scheme://host[:port]" of a URI; empty when it has none.
std::string origin_of(const std::wstring& uri) {
  const std::string text = from_wide(uri);
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return {};
  const std::size_t end = text.find_first_of("/?#", scheme_end + 3);
  std::string origin = text.substr(0, end);
  for (std::size_t i = 0; i < scheme_end; ++i) {
    if (origin[i] >= 'A' && origin[i] <= 'Z') origin[i] = static_cast<char>(origin[i] - 'A' + 'a');
  }
  return origin;
}

// The path of a URI below its origin, without query and fragment.
std::string path_of(const std::wstring& uri) {
  const std::string text = from_wide(uri);
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return "/";
  const std::size_t start = text.find('/', scheme_end + 3);
  if (start == std::string::npos) return "/";
  return text.substr(start, text.find_first_of("?#", start) - start);
}

HICON icon_from(const Image& image) {
  if (image.rgba.empty()) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(image.width);
  header.bV5Height = -static_cast<LONG>(image.height);  // top-down rows
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00ff0000;
  header.bV5GreenMask = 0x0000ff00;
  header.bV5BlueMask = 0x000000ff;
  header.bV5AlphaMask = 0xff000000;
  HDC screen = GetDC(nullptr);
  void* bits = nullptr;
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                   &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (color == nullptr || bits == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 2];
    out[i + 1] = image.rgba[i + 1];
    out[i + 2] = image.rgba[i];
    out[i + 3] = image.rgba[i + 3];
  }
  HBITMAP mask = CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1,
                              nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON icon = CreateIconIndirect(&info);
  DeleteObject(color);
  DeleteObject(mask);
  return icon;
}

class WebView2Backend;

class ShellWindow final : public Window {
 public:
  ShellWindow(std::string label, HWND hwnd) : label_(std::move(label)), hwnd_(hwnd) {}

  std::string_view label() const override { return label_; }
  base::Status show() override {
    if (hwnd_) ShowWindow(hwnd_, SW_SHOW);
    set_visible(true);
    return alive();
  }
  base::Status hide() override {
    if (hwnd_) ShowWindow(hwnd_, SW_HIDE);
    set_visible(false);
    return alive();
  }
  base::Status unminimize() override {
    if (hwnd_ && IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
    return alive();
  }
  base::Status set_focus() override {
    if (hwnd_) SetForegroundWindow(hwnd_);
    return alive();
  }

  HWND hwnd() const { return hwnd_; }
  ICoreWebView2* view() const { return view_.get(); }
  ICoreWebView2Controller* controller() const { return controller_.get(); }
  void attach(Com<ICoreWebView2Controller> controller, Com<ICoreWebView2> view) {
    controller_ = std::move(controller);
    view_ = std::move(view);
  }
  void forget() {
    drop_view();
    hwnd_ = nullptr;
  }
  // The control goes; the window stays for a new one.
  void drop_view() {
    if (controller_) controller_->Close();
    controller_ = Com<ICoreWebView2Controller>();
    view_ = Com<ICoreWebView2>();
  }
  // A hidden or minimised window's view stops drawing and running timers at full speed.
  void set_visible(bool visible) {
    if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
  }
  void focus_view() {
    if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
  // The view's pop-ups (selects, tooltips) are placed by the window's screen position.
  void moved() {
    if (controller_) controller_->NotifyParentWindowPositionChanged();
  }
  void fit() {
    if (!controller_ || !hwnd_) return;
    RECT bounds{};
    GetClientRect(hwnd_, &bounds);
    controller_->put_Bounds(bounds);
  }
  // Runs a script in the page; nothing happens before the view is there or once it is gone.
  void run_script(const std::string& script) {
    if (!view_) return;
    view_->ExecuteScript(to_wide(script).c_str(), nullptr);
  }

 private:
  base::Status alive() const {
    if (!hwnd_) return base::fail("the window is closed");
    return base::ok();
  }

  std::string label_;
  HWND hwnd_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> view_;
};

// A menu item whose text can change after the menu is built.
class ShellMenuItem final : public MenuItem {
 public:
  ShellMenuItem(std::string id, std::string text, bool enabled, UINT command)
      : id_(std::move(id)), text_(std::move(text)), enabled_(enabled), command_(command) {}
  std::string_view id() const override { return id_; }
  base::Status set_text(std::string_view text) override {
    text_ = std::string(text);
    if (menu_ != nullptr) {
      const std::wstring wide = to_wide(text_);
      MENUITEMINFOW info{};
      info.cbSize = sizeof info;
      info.fMask = MIIM_STRING;
      info.dwTypeData = const_cast<wchar_t*>(wide.c_str());
      if (!SetMenuItemInfoW(menu_, command_, FALSE, &info)) {
        return base::fail("the tray menu item cannot be changed");
      }
    }
    return base::ok();
  }
  void add_to(HMENU menu) {
    menu_ = menu;
    AppendMenuW(menu, MF_STRING | (enabled_ ? 0 : MF_GRAYED), command_, to_wide(text_).c_str());
  }
  UINT command() const { return command_; }

 private:
  std::string id_;
  std::string text_;
  bool enabled_;
  UINT command_;
  HMENU menu_ = nullptr;
};

// The notification-area icon with its menu: a right click opens the menu, a left click is
// handed on (and opens the menu too when the definition asks for it).
class ShellTray final : public Tray {
 public:
  ShellTray(TrayDefinition definition, HWND owner, UINT id)
      : definition_(std::move(definition)), owner_(owner), id_(id) {
    menu_ = CreatePopupMenu();
    for (const auto& item : definition_.menu) {
      if (!item) {
        AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      static_cast<ShellMenuItem&>(*item).add_to(menu_);
    }
    if (definition_.icon) icon_ = icon_from(*definition_.icon);
    add();
  }
  ~ShellTray() override {
    NOTIFYICONDATAW data = notify_data();
    Shell_NotifyIconW(NIM_DELETE, &data);
    if (menu_) DestroyMenu(menu_);
    if (icon_) DestroyIcon(icon_);
  }

  UINT id() const { return id_; }

  // Puts the icon into the notification area: at start, and again whenever the area starts
  // anew (Explorer restarted) with none of the icons it had. Without the area (Explorer not
  // running yet) the icon waits for it.
  void add() {
    NOTIFYICONDATAW data = notify_data();
    data.uFlags = NIF_MESSAGE | NIF_TIP | (icon_ ? NIF_ICON : 0);
    if (Shell_NotifyIconW(NIM_ADD, &data) || Shell_NotifyIconW(NIM_MODIFY, &data)) return;
    base::log::warn(base::log::kTargetLib,
                    "the tray icon cannot be added to the notification area now; it is added "
                    "when the area starts");
  }

  void on_notify(UINT event) {
    TrayIconEvent icon_event;
    switch (event) {
      case WM_LBUTTONUP: icon_event = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, TrayIconEvent::ButtonState::Up}; break;
      case WM_LBUTTONDOWN: icon_event = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, TrayIconEvent::ButtonState::Down}; break;
      case WM_RBUTTONUP: icon_event = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Right, TrayIconEvent::ButtonState::Up}; break;
      case WM_RBUTTONDOWN: icon_event = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Right, TrayIconEvent::ButtonState::Down}; break;
      case WM_LBUTTONDBLCLK: icon_event = {TrayIconEvent::Kind::DoubleClick, TrayIconEvent::Button::Left, TrayIconEvent::ButtonState::Down}; break;
      default: return;
    }
    if (definition_.on_icon_event) definition_.on_icon_event(icon_event);
    const bool opens_menu =
        event == WM_RBUTTONUP || (event == WM_LBUTTONUP && definition_.menu_on_left_click);
    if (opens_menu) open_menu();
  }

  // True when `command` is one of this menu's items.
  bool on_command(UINT command) {
    for (const auto& item : definition_.menu) {
      if (!item) continue;
      auto& shell_item = static_cast<ShellMenuItem&>(*item);
      if (shell_item.command() != command) continue;
      if (definition_.on_menu_event) definition_.on_menu_event(item->id());
      return true;
    }
    return false;
  }

 private:
  NOTIFYICONDATAW notify_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = owner_;
    data.uID = id_;
    data.uCallbackMessage = kTrayMessage;
    data.hIcon = icon_;
    const std::wstring tip = to_wide(definition_.tooltip);
    wcsncpy(data.szTip, tip.c_str(), std::size(data.szTip) - 1);
    return data;
  }

  void open_menu() {
    POINT at{};
    GetCursorPos(&at);
    // The owner comes to the front first, or the menu does not close when clicked away.
    SetForegroundWindow(owner_);
    TrackPopupMenu(menu_, TPM_RIGHTBUTTON, at.x, at.y, 0, owner_, nullptr);
    PostMessageW(owner_, WM_NULL, 0, 0);
  }

  TrayDefinition definition_;
  HWND owner_;
  UINT id_;
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
};

// Shows `text` in the window's place and ends the program: without a web view there is no
// window to show. Without a display (wine in the tests) the box is refused at once.
[[noreturn]] void fail_without_window(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  MessageBoxW(nullptr, to_wide(text).c_str(), L"nortwick-desktop", MB_OK | MB_ICONERROR);
  std::_Exit(1);
}

class WebView2Backend final : public Backend {
 public:
  WebView2Backend() {
    instance_ = GetModuleHandleW(nullptr);
    WNDCLASSEXW messages{};
    messages.cbSize = sizeof messages;
    messages.lpfnWndProc = &WebView2Backend::message_proc;
    messages.hInstance = instance_;
    messages.lpszClassName = kMessageClass;
    RegisterClassExW(&messages);
    // A hidden top-level window, not a message-only one: the notification area's restart and
    // the session's end are broadcast to top-level windows alone.
    messages_ = CreateWindowExW(WS_EX_TOOLWINDOW, kMessageClass, L"", WS_POPUP, 0, 0, 0, 0,
                                nullptr, nullptr, instance_, this);
    // Without a desktop to put it on, a message-only window still carries the loop's work, so
    // that the program gets as far as saying what is missing.
    if (messages_ == nullptr) {
      messages_ = CreateWindowExW(0, kMessageClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  instance_, this);
    }
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    // An elevated program gets no message from a program of lower rights unless it admits it:
    // without this, a client run as administrator would lose its tray icon for good when
    // Explorer restarts.
    if (taskbar_created_ != 0) {
      ChangeWindowMessageFilterEx(messages_, taskbar_created_, MSGFLT_ALLOW, nullptr);
    }
    SetWindowLongPtrW(messages_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

    WNDCLASSEXW windows{};
    windows.cbSize = sizeof windows;
    windows.lpfnWndProc = &WebView2Backend::window_proc;
    windows.hInstance = instance_;
    windows.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow;
    windows.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windows.lpszClassName = kWindowClass;
    RegisterClassExW(&windows);
  }

  void set_hooks(BackendHooks hooks) override { hooks_ = std::move(hooks); }

  base::Status create_windows(const Context& context) override {
    context_ = &context;
    if (!context.assets) return base::fail("the application context carries no assets");
    provider_.emplace(*context.assets);
    // WebView2 can take only http(s) origins through its resource requests: the application
    // origin "SCHEME://localhost" is served as "http://SCHEME.localhost": the shell's local
    // host over plain http, as the application's settings have it (no secure scheme), which is
    // the origin the service's requests come from. The browser counts a ".localhost" host as a
    // secure context all the same.
    served_origin_ = "http://" + context.app_scheme + ".localhost";

    auto runtime = webview2::find_runtime();
    if (!runtime) {
      fail_without_window("nortwick-desktop cannot show its window: " + runtime.error() + ".\n\n" +
                          kRuntimeDownloadHint);
    }
    runtime_ = *runtime;
    // The web view's data is a cache of this machine's, not part of the roaming profile: it
    // lives beside the log in the local application data folder.
    HostPaths paths(context.identifier);
    auto log_dir = paths.app_log_dir();
    if (!log_dir) return base::fail(log_dir.error());
    web_dir_ = log_dir->parent_path() / "webview";
    if (auto made = platform::create_private_dirs(web_dir_); !made) return made;

    for (const auto& config : context.windows) create_window(config);
    start_environment();
    return base::ok();
  }

  std::shared_ptr<Window> window(std::string_view label) override { return find_window(label); }

  base::Status emit(std::string_view event, const Value& payload,
                    const std::vector<EventListener>& listeners) override {
    emit_to_listeners(listeners, event, payload, [this](const std::string& window, const std::string& script) {
      if (auto target = find_window(window)) target->run_script(script);
    });
    return base::ok();
  }

  base::Status destroy_window(std::string_view label) override {
    auto target = find_window(label);
    if (!target || !target->hwnd()) return base::fail("window not found");
    DestroyWindow(target->hwnd());  // WM_DESTROY does the bookkeeping
    return base::ok();
  }

  base::Status open_url(std::string_view url) override {
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", to_wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) return base::fail("the URL could not be opened (error " + std::to_string(result) + ")");
    return base::ok();
  }

  // The box runs its own message loop, so the program's loop goes on while it is open.
  void show_dialog(DialogRequest request, std::function<void(bool)> done) override {
    post([this, request = std::move(request), done = std::move(done)] {
      HWND owner = nullptr;
      if (auto window = find_window(request.window)) owner = window->hwnd();
      UINT style = request.kind == DialogRequest::Kind::Message ? MB_OK : MB_OKCANCEL;
      if (request.level == "error") style |= MB_ICONERROR;
      else if (request.level == "warning") style |= MB_ICONWARNING;
      else style |= request.kind == DialogRequest::Kind::Message ? MB_ICONINFORMATION : MB_ICONQUESTION;
      const int answer = MessageBoxW(owner, to_wide(request.message).c_str(),
                                     to_wide(request.title).c_str(), style);
      done(answer == IDOK);
    });
  }

  void show_start_failure(const StartFailure& failure) override {
    UINT style = MB_OK | MB_ICONERROR | MB_SETFOREGROUND;
    if (failure.right_to_left) style |= MB_RTLREADING | MB_RIGHT;
    MessageBoxW(nullptr, to_wide(failure.message).c_str(), to_wide(failure.title).c_str(), style);
  }

  void post(std::function<void()> fn) override {
    auto* call = new std::function<void()>(std::move(fn));
    if (!PostMessageW(messages_, kPostedCall, 0, reinterpret_cast<LPARAM>(call))) delete call;
  }

  base::Result<std::shared_ptr<MenuItem>> create_menu_item(std::string id, std::string text,
                                                           bool enabled) override {
    return std::shared_ptr<MenuItem>(
        std::make_shared<ShellMenuItem>(std::move(id), std::move(text), enabled, next_command_++));
  }

  base::Result<std::unique_ptr<Tray>> create_tray(TrayDefinition definition) override {
    trays_.push_back(std::make_unique<ShellTray>(std::move(definition), messages_,
                                                 static_cast<UINT>(trays_.size() + 1)));
    return std::make_unique<Tray>();
  }

  void run_loop() override {
    post([this] {
      if (hooks_.ready) hooks_.ready();
    });
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  void quit_loop() override {
    post([] { PostQuitMessage(0); });
  }

 private:
  static std::string hresult_text(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(result));
    return text;
  }

  std::shared_ptr<ShellWindow> find_window(std::string_view label) const {
    for (const auto& window : windows_) {
      if (window->label() == label) return window;
    }
    return nullptr;
  }
  std::shared_ptr<ShellWindow> find_window(HWND hwnd) const {
    for (const auto& window : windows_) {
      if (window->hwnd() == hwnd) return window;
    }
    return nullptr;
  }

  // A new environment, and in it a view for every window: at start, and after the browser
  // process has gone with every view it had.
  void start_environment() {
    Com<EnvironmentOptions> options(new EnvironmentOptions());
    auto handler = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                            ICoreWebView2Environment*>(
        L"{4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d}",
        [this](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
          if (FAILED(result) || environment == nullptr) {
            fail_without_window("the WebView2 environment cannot be created: " +
                                hresult_text(result) + ".\n\n" + kRuntimeDownloadHint);
          }
          environment->AddRef();
          environment_ = Com<ICoreWebView2Environment>(environment);
          for (const auto& window : windows_) create_view(window);
          return S_OK;
        });
    const HRESULT started = runtime_.create_environment(true, runtime_.runtime_type,
                                                        web_dir_.c_str(), options.get(),
                                                        handler.get());
    if (FAILED(started)) {
      fail_without_window("the WebView2 environment cannot be created: " + hresult_text(started) +
                          ".\n\n" + kRuntimeDownloadHint);
    }
  }

  // The configured sizes are the client area's in DIPs: the window is made where the system
  // puts a new one, then sized for the DPI of the monitor it landed on and centred there.
  void create_window(const WindowConfig& config) {
    HWND hwnd = CreateWindowExW(0, kWindowClass, to_wide(config.title).c_str(), kWindowStyle,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                nullptr, nullptr, instance_, nullptr);
    if (hwnd == nullptr) {
      fail_without_window("nortwick-desktop cannot create its window: " +
                          platform::last_os_error_text());
    }
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    const UINT dpi = webview2::window_dpi(hwnd);
    sizing_[hwnd] = {config.min_width, config.min_height, dpi};
    const SIZE outer = webview2::outer_size_for_client(config.width, config.height, kWindowStyle, dpi);
    UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
    int x = 0;
    int y = 0;
    if (config.center) {
      const RECT work = webview2::work_area_of(hwnd);
      x = work.left + std::max<LONG>(0, (work.right - work.left - outer.cx) / 2);
      y = work.top + std::max<LONG>(0, (work.bottom - work.top - outer.cy) / 2);
    } else {
      flags |= SWP_NOMOVE;
    }
    SetWindowPos(hwnd, nullptr, x, y, outer.cx, outer.cy, flags);
    if (HICON icon = icon_from(context_->default_window_icon)) {
      SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
      SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    }
    auto window = std::make_shared<ShellWindow>(config.label, hwnd);
    windows_.push_back(window);
    start_urls_[config.label] = served_origin_ + "/" + config.url;
    if (config.visible) ShowWindow(hwnd, SW_SHOW);
  }

  void create_view(const std::shared_ptr<ShellWindow>& window) {
    if (!window->hwnd()) return;
    const std::string label(window->label());
    environment_->CreateCoreWebView2Controller(
        window->hwnd(),
        callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                 ICoreWebView2Controller*>(
            L"{6c4819f3-c9b7-4260-8127-c9f5bde7f68c}",
            [this, label](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
              if (FAILED(result) || controller == nullptr) {
                fail_without_window("the WebView2 control cannot be created: " +
                                    hresult_text(result));
              }
              auto target = find_window(label);
              if (!target) return S_OK;
              controller->AddRef();
              Com<ICoreWebView2Controller> owned(controller);
              Com<ICoreWebView2> view;
              controller->get_CoreWebView2(view.out());
              if (!view) fail_without_window("the WebView2 control has no web view");
              target->attach(owned, view);
              target->fit();
              target->set_visible(IsWindowVisible(target->hwnd()) && !IsIconic(target->hwnd()));
              set_up_view(label, view.get());
              return S_OK;
            })
            .get());
  }

  void set_up_view(const std::string& label, ICoreWebView2* view) {
    Com<ICoreWebView2Settings> settings;
    if (SUCCEEDED(view->get_Settings(settings.out())) && settings) {
      settings->put_IsScriptEnabled(TRUE);
      settings->put_IsWebMessageEnabled(TRUE);
      settings->put_IsStatusBarEnabled(FALSE);
      // The browser's own menu, tools and keys (reload, print, find, zoom) are a developer's;
      // a user's reload would drop the page's state under a running connection.
      const BOOL development = context_->development ? TRUE : FALSE;
      settings->put_AreDevToolsEnabled(development);
      settings->put_AreDefaultContextMenusEnabled(development);
      settings->put_IsZoomControlEnabled(development);
      Com<ICoreWebView2Settings3> keys;
      if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3,
                                             reinterpret_cast<void**>(keys.out()))) && keys) {
        keys->put_AreBrowserAcceleratorKeysEnabled(development);
      }
    }
    // The entry point exists only in the application's own page.
    const std::string bridge = "if (window.top === window && location.origin === " +
                               base::json::quote(served_origin_) + ") {\n" +
                               std::string(ipc_bridge_js()) + "\n}";
    view->AddScriptToExecuteOnDocumentCreated(to_wide(bridge).c_str(), nullptr);

    const std::wstring filter = to_wide(served_origin_ + "/*");
    view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    EventRegistrationToken token{};
    view->add_WebResourceRequested(
        callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                 ICoreWebView2WebResourceRequestedEventArgs*>(
            L"{ab00b74c-15f1-4646-80e8-e76341d25d71}",
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
              serve(args);
              return S_OK;
            })
            .get(),
        &token);
    view->add_WebMessageReceived(
        callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                 ICoreWebView2WebMessageReceivedEventArgs*>(
            L"{57213f19-00e6-49fa-8e07-898ea01ecbd2}",
            [this, label](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
              on_message(label, args);
              return S_OK;
            })
            .get(),
        &token);
    view->add_NavigationStarting(
        callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                 ICoreWebView2NavigationStartingEventArgs*>(
            L"{9adbe429-f36d-432b-9ddc-f8881fbd76e3}",
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
              wchar_t* uri = nullptr;
              args->get_Uri(&uri);
              const std::wstring target = co_text(uri);
              CoTaskMemFree(uri);
              if (origin_of(target) == served_origin_) return S_OK;
              args->put_Cancel(TRUE);
              BOOL by_user = FALSE;
              args->get_IsUserInitiated(&by_user);
              if (by_user) open_in_browser(target);
              return S_OK;
            })
            .get(),
        &token);
    view->add_NewWindowRequested(
        callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                 ICoreWebView2NewWindowRequestedEventArgs*>(
            L"{d4c185fe-c81c-4989-97af-2d3fa7ab5651}",
            [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
              args->put_Handled(TRUE);  // no second window, ever
              wchar_t* uri = nullptr;
              args->get_Uri(&uri);
              const std::wstring target = co_text(uri);
              CoTaskMemFree(uri);
              if (origin_of(target) != served_origin_) open_in_browser(target);
              return S_OK;
            })
            .get(),
        &token);
    view->add_ContentLoading(
        callback<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*,
                 ICoreWebView2ContentLoadingEventArgs*>(
            L"{364471e7-f2be-4910-bdba-d72077d51c4b}",
            [this, label](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) -> HRESULT {
              if (hooks_.page_loaded) hooks_.page_loaded(label);
              return S_OK;
            })
            .get(),
        &token);
    view->add_ProcessFailed(
        callback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                 ICoreWebView2ProcessFailedEventArgs*>(
            L"{79e0aea4-990b-42d9-aa1d-0fcc2e5bc7f1}",
            [this, label](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
              COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
              args->get_ProcessFailedKind(&kind);
              on_process_failed(label, kind);
              return S_OK;
            })
            .get(),
        &token);
    view->Navigate(to_wide(start_urls_[label]).c_str());
  }

  // The page is gone with its process: its listeners too, so that the close button closes
  // the window until a page listens again. The page comes back with a reload, or with a new
  // view when the browser process took every view with it.
  void on_process_failed(const std::string& label, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    const bool page_gone = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED ||
                           kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                           kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;
    if (!page_gone) return;  // the runtime brings back helper processes of its own
    base::log::warn(base::log::kTargetLib,
                    "the web view's process failed (kind " + std::to_string(static_cast<int>(kind)) +
                        "); the page is loaded again");
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
      for (const auto& window : windows_) {
        if (hooks_.page_loaded) hooks_.page_loaded(window->label());
      }
      // The handler runs inside the view that goes: the new environment comes after it.
      post([this] {
        for (const auto& window : windows_) window->drop_view();
        environment_ = Com<ICoreWebView2Environment>();
        if (!windows_.empty()) start_environment();
      });
      return;
    }
    if (hooks_.page_loaded) hooks_.page_loaded(label);
    if (auto window = find_window(label); window && window->view()) window->view()->Reload();
  }

  // A link or window to another origin goes to the system browser when the opener's scope
  // allows the URL; anything else is dropped.
  void open_in_browser(const std::wstring& uri) {
    const std::string url = from_wide(uri);
    auto scope = context_->authority.facility_scopes.find("opener");
    if (scope == context_->authority.facility_scopes.end() || !url_in_scope(scope->second, url)) {
      return;
    }
    if (auto opened = open_url(url); !opened) {
      base::log::warn(base::log::kTargetLib, "opening " + url + " failed: " + opened.error());
    }
  }

  void serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    Com<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.out())) || !request) return;
    wchar_t* raw_uri = nullptr;
    request->get_Uri(&raw_uri);
    const std::wstring uri = co_text(raw_uri);
    CoTaskMemFree(raw_uri);
    if (origin_of(uri) != served_origin_) return;

    int status = 200;
    std::wstring reason = L"OK";
    std::string body;
    std::wstring headers;
    auto answer = serve_asset(*provider_, context_->content_security_policy, path_of(uri));
    if (!answer) {
      status = 500;
      reason = L"Internal Server Error";
      body = answer.error();
      headers = L"Content-Type: text/plain; charset=utf-8";
    } else {
      body = std::move(answer->body);
      headers = L"Content-Type: " + to_wide(answer->content_type) +
                L"\r\nAccess-Control-Allow-Origin: " + to_wide(served_origin_);
      if (answer->content_security_policy) {
        headers += L"\r\nContent-Security-Policy: " + to_wide(*answer->content_security_policy);
      }
    }
    Com<IStream> stream(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                          static_cast<UINT>(body.size())));
    Com<ICoreWebView2WebResourceResponse> response;
    environment_->CreateWebResourceResponse(stream.get(), status, reason.c_str(), headers.c_str(),
                                            response.out());
    if (response) args->put_Response(response.get());
  }

  void on_message(const std::string& label, ICoreWebView2WebMessageReceivedEventArgs* args) {
    auto window = find_window(label);
    if (!window || !window->view()) return;
    wchar_t* raw_source = nullptr;
    args->get_Source(&raw_source);
    const std::string page_origin = origin_of(co_text(raw_source));
    CoTaskMemFree(raw_source);
    wchar_t* raw_text = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&raw_text))) {
      base::log::warn(base::log::kTargetLib, "a page message that is no text (window " + label + ")");
      return;
    }
    const std::string text = from_wide(co_text(raw_text));
    CoTaskMemFree(raw_text);
    // Only the document at the served form of the application origin counts as that origin.
    take_page_message(hooks_, text, label,
                      page_origin == served_origin_ ? context_->app_origin : page_origin,
                      [this](const std::string& target_label, const std::string& script) {
                        post([this, target_label, script] {
                          if (auto target = find_window(target_label)) target->run_script(script);
                        });
                      });
  }

  // Log-off and shutdown: the exit clean-up runs before the answer, since the system may end
  // the process as soon as the message is answered.
  static bool on_session_message(WebView2Backend* self, UINT message, WPARAM wparam) {
    if (message == WM_QUERYENDSESSION) return true;
    if (message == WM_ENDSESSION && wparam != FALSE && self->hooks_.session_ending) {
      self->hooks_.session_ending();
    }
    return message == WM_ENDSESSION;
  }

  static LRESULT CALLBACK message_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<WebView2Backend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == kPostedCall) {
      std::unique_ptr<std::function<void()>> call(reinterpret_cast<std::function<void()>*>(lparam));
      (*call)();
      return 0;
    }
    if (self != nullptr && message == self->taskbar_created_ && message != 0) {
      for (const auto& tray : self->trays_) tray->add();
      return 0;
    }
    if (self != nullptr && (message == WM_QUERYENDSESSION || message == WM_ENDSESSION)) {
      on_session_message(self, message, wparam);
      return message == WM_QUERYENDSESSION ? TRUE : 0;
    }
    if (self != nullptr && message == kTrayMessage) {
      for (const auto& tray : self->trays_) {
        if (tray->id() == static_cast<UINT>(wparam)) tray->on_notify(LOWORD(lparam));
      }
      return 0;
    }
    if (self != nullptr && message == WM_COMMAND) {
      for (const auto& tray : self->trays_) {
        if (tray->on_command(LOWORD(wparam))) return 0;
      }
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<WebView2Backend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
    switch (message) {
      case WM_SIZE:
        if (auto window = self->find_window(hwnd)) {
          if (wparam == SIZE_MINIMIZED) {
            window->set_visible(false);
          } else {
            window->set_visible(IsWindowVisible(hwnd) != FALSE);
            window->fit();
          }
        }
        return 0;
      case WM_MOVE:
        if (auto window = self->find_window(hwnd)) window->moved();
        return 0;
      case WM_SETFOCUS:
        if (auto window = self->find_window(hwnd)) window->focus_view();
        return 0;
      case WM_QUERYENDSESSION:
      case WM_ENDSESSION:
        on_session_message(self, message, wparam);
        return message == WM_QUERYENDSESSION ? TRUE : 0;
      case WM_GETMINMAXINFO: {
        auto found = self->sizing_.find(hwnd);
        if (found != self->sizing_.end()) {
          const WindowSizing& sizing = found->second;
          const SIZE least = webview2::outer_size_for_client(sizing.min_width, sizing.min_height,
                                                             kWindowStyle, sizing.dpi);
          auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
          info->ptMinTrackSize.x = std::max<LONG>(info->ptMinTrackSize.x, least.cx);
          info->ptMinTrackSize.y = std::max<LONG>(info->ptMinTrackSize.y, least.cy);
        }
        return 0;
      }
      // Moved to a monitor of another scale (or the scale changed): the system suggests the
      // rectangle that keeps the window's size in DIPs; the view follows through WM_SIZE.
      case WM_DPICHANGED: {
        if (auto found = self->sizing_.find(hwnd); found != self->sizing_.end()) {
          found->second.dpi = HIWORD(wparam);
        }
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_CLOSE: {
        auto window = self->find_window(hwnd);
        const bool taken = window && self->hooks_.close_requested &&
                           self->hooks_.close_requested(window->label());
        if (!taken) DestroyWindow(hwnd);
        return 0;
      }
      case WM_DESTROY: {
        std::erase_if(self->windows_, [&](const auto& window) {
          if (window->hwnd() != hwnd) return false;
          window->forget();
          return true;
        });
        self->sizing_.erase(hwnd);
        if (self->windows_.empty() && self->hooks_.last_window_closed) {
          self->hooks_.last_window_closed();
        }
        return 0;
      }
      default:
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
  }

  HINSTANCE instance_ = nullptr;
  HWND messages_ = nullptr;
  BackendHooks hooks_;
  const Context* context_ = nullptr;
  std::optional<AssetProvider> provider_;
  std::string served_origin_;
  webview2::Runtime runtime_;
  std::filesystem::path web_dir_;
  Com<ICoreWebView2Environment> environment_;
  UINT taskbar_created_ = 0;
  std::vector<std::shared_ptr<ShellWindow>> windows_;
  std::map<std::string, std::string> start_urls_;
  // The minimum client size in DIPs of each window, and the DPI it is laid out for.
  struct WindowSizing {
    int min_width = 0;
    int min_height = 0;
    UINT dpi = webview2::kDefaultDpi;
  };
  std::map<HWND, WindowSizing> sizing_;
  std::vector<std::unique_ptr<ShellTray>> trays_;
  UINT next_command_ = kFirstMenuCommand;
};

}  // namespace

std::unique_ptr<Backend> make_webview2_backend() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  return std::make_unique<WebView2Backend>();
}

}  // namespace shell
