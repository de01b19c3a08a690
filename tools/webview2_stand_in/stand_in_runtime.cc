// A stand-in WebView2 runtime for the client's wine tests: EmbeddedBrowserWebView.dll with the
// environment entry point, and environment, controller and web view objects that keep real
// reference counts. It renders nothing and runs no script. A test script (JSON, file named by
// NORTWICK_STAND_IN_SCRIPT) plays the page: it fetches resources through the client's
// WebResourceRequested handler, posts web messages, navigates, opens windows, closes, fails.
// What the client does and answers goes as JSON lines to the file named by
// NORTWICK_STAND_IN_RECORD, one line as it happens, for the test to read.

#include <windows.h>
// clang-format off
#include <objbase.h>
#include <shellapi.h>
#include <wininet.h>
#include "stand_in_stubs.h"
// clang-format on

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "platform/windows/wide.h"

namespace stand_in {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using platform::windows::from_wide;
using platform::windows::to_wide;

constexpr wchar_t kVersion[] = L"108.0.1462.37 (stand-in)";
// A message of this kind carries in its lparam a heap-allocated std::function that post made;
// message_proc takes it over and deletes it after the call.
constexpr UINT kPosted = WM_APP + 1;
// Timer 1 is the script's repeating tick. post_after numbers its one-shot timers from 2, which
// lets message_proc tell the two kinds apart by the id alone.
constexpr UINT_PTR kScriptTimer = 1;
// The answer of closed objects to calls that need an open one, and of Events::add once its
// handlers have been let go.
constexpr HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// ---- the record -------------------------------------------------------------------------

std::wstring env_text(const wchar_t* name) {
  wchar_t buffer[32768];
  // On success the call gives the length without the terminator; when the buffer is too small it
  // gives the size needed. A length of at least the buffer's size therefore means that nothing
  // usable was copied. An unset, an empty and an overlong variable all come out as an empty
  // string.
  const DWORD length = GetEnvironmentVariableW(name, buffer, static_cast<DWORD>(std::size(buffer)));
  if (length == 0 || length >= std::size(buffer)) return {};
  return std::wstring(buffer, length);
}

void record(Object fields) {
  // The path is read at the first record and kept for the life of the process; a later change of
  // the variable has no effect. Without a path, recording does nothing and the runtime works as
  // usual.
  static const std::wstring path = env_text(L"NORTWICK_STAND_IN_RECORD");
  if (path.empty()) return;
  const std::string line = base::json::dump(Value(std::move(fields))) + "\n";
  // The file is opened and closed for each line, so a line is handed to the system before this
  // function returns and survives the TerminateProcess of the end_session step. FILE_APPEND_DATA
  // without general write access puts each write at the end, and the share flags let the test read
  // while the client still runs.
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

// Strings handed out through COM belong to the caller, who frees them with CoTaskMemFree, so they
// must come from CoTaskMemAlloc. The extra element holds the terminator. Answers null when the
// allocation fails.
wchar_t* co_copy(const std::wstring& text) {
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy != nullptr) std::wcscpy(copy, text.c_str());
  return copy;
}

// ---- the thread's own message window, for work done later as the real runtime does -------

HWND g_messages = nullptr;

LRESULT CALLBACK message_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// Runs `fn` on the thread of g_messages once that thread pumps its messages, never inside this
// call. Ownership of the heap copy passes to message_proc with the message; if the message cannot
// be posted, the copy is deleted here and `fn` does not run.
void post(std::function<void()> fn) {
  auto* call = new std::function<void()>(std::move(fn));
  if (!PostMessageW(g_messages, kPosted, 0, reinterpret_cast<LPARAM>(call))) delete call;
}

// Calls waiting for their timer, keyed by timer id. message_proc takes an entry out before running
// it.
std::map<UINT_PTR, std::function<void()>> g_delayed;

// Like post, but after at least `ms` milliseconds. The ids only count up, so a pending call is not
// replaced by a newer one. SetTimer makes a repeating timer; message_proc kills it at its first
// tick, which makes the call happen once.
void post_after(UINT ms, std::function<void()> fn) {
  static UINT_PTR next = kScriptTimer + 1;
  const UINT_PTR id = next++;
  g_delayed[id] = std::move(fn);
  SetTimer(g_messages, id, ms, nullptr);
}

// ---- COM objects -------------------------------------------------------------------------

// The reference count of an object of ours; `kind` names it in the record when it goes.
template <class Stub>
class Unknown : public Stub {
 public:
  // `id` names the interface the object answers for besides IUnknown.
  Unknown(const char* kind, const IID& id) : kind_(kind), interface_id_(id) {}
  // Release deletes through this base class, so the destructor must be virtual: otherwise the
  // streams, handlers and views that the derived classes hold would not be released.
  virtual ~Unknown() = default;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied because refs_ is gone after `delete this`. The record is written before
    // the delete, while kind_ can still be read. Objects made with a null kind, such as event
    // arguments and responses, go without a record.
    const ULONG left = --refs_;
    if (left == 0) {
      if (kind_ != nullptr) record(Object{{"event", Value("destroyed")}, {"object", Value(kind_)}});
      delete this;
    }
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // IUnknown is answered here and other interfaces by lookup, which adds no reference. The
    // reference is added only after a match, so on E_NOINTERFACE the count is unchanged and *out
    // is null.
    if (out == nullptr) return E_POINTER;
    *out = IsEqualIID(riid, IID_IUnknown) ? static_cast<IUnknown*>(this) : lookup(riid);
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG refs() const { return refs_; }

 protected:
  // Knows exactly one interface. A class that answers for several versions of its interface
  // overrides this, as Settings does.
  virtual void* lookup(REFIID riid) {
    return IsEqualIID(riid, interface_id_) ? static_cast<Stub*>(this) : nullptr;
  }

 private:
  // The count starts at 1 for whoever called new. That code must either pass the reference on, as
  // CreateWebResourceResponse does, or release it, as the event-firing methods do with their
  // arguments.
  ULONG refs_ = 1;
  const char* kind_;
  // Only a reference to the id is kept, so the id given to the constructor must outlive the
  // object.
  const IID& interface_id_;
};

// Drops the runtime's reference to a handler of the client; the count left is the client's.
void release_handler(const std::string& what, IUnknown* handler) {
  // The count is what the client's own Release answers. A "left" of 0 means that the runtime held
  // the last reference; a higher number means that somebody else still holds the handler.
  const ULONG left = handler->Release();
  record(Object{{"event", Value("released")}, {"handler", Value(what)}, {"left", Value(left)}});
}

// The handlers added for each event of one object.
class Events {
 public:
  // Keeps one reference to the handler until remove or release_all. Tokens count from 1 across all
  // events of the object, so no two registrations share one and a zeroed token matches none. After
  // release_all nothing can be added any more.
  HRESULT add(const std::string& event, IUnknown* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) return E_POINTER;
    if (closed_) return kInvalidState;
    handler->AddRef();
    token->value = next_++;
    entries_.push_back({event, token->value, handler});
    return S_OK;
  }
  // Both the event name and the token must match, so a token given to the wrong remove_ method
  // removes nothing. An unknown token still answers S_OK, which makes a second removal harmless to
  // the caller.
  HRESULT remove(const std::string& event, EventRegistrationToken token) {
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
      return entry.event == event && entry.token == token.value;
    });
    if (found == entries_.end()) return S_OK;
    // The handler is copied and its entry erased before the release, because the last Release can
    // run the client's destructor, and that may call add or remove on this same list and make
    // `found` invalid.
    IUnknown* handler = found->handler;
    entries_.erase(found);
    release_handler(event, handler);
    return S_OK;
  }
  // Calls every handler of `event`; a handler may add or remove handlers meanwhile.
  template <class Handler, class... Args>
  void fire(const std::string& event, Args... args) {
    // The handlers are collected first, each with its own reference, so changes to entries_ during
    // the calls cannot disturb the loop. A handler removed by an earlier one in the same round is
    // still alive and still called; one added meanwhile waits for the next firing.
    std::vector<IUnknown*> handlers;
    for (const auto& entry : entries_) {
      if (entry.event == event) {
        entry.handler->AddRef();
        handlers.push_back(entry.handler);
      }
    }
    for (IUnknown* handler : handlers) {
      // The stored pointer is an IUnknown, so the cast relies on the caller: `Handler` must be the
      // interface that the NORTWICK_EVENT line of the same event name takes. What Invoke answers
      // is ignored.
      static_cast<Handler*>(handler)->Invoke(args...);
      handler->Release();
    }
  }
  void release_all() {
    // The flag is set and the list moved away before any handler is released. Client code that
    // runs during a release and comes back here can then neither add a handler nor find one to
    // remove. A second call finds an empty list and does nothing.
    closed_ = true;
    auto entries = std::move(entries_);
    entries_.clear();
    for (const auto& entry : entries) release_handler(entry.event, entry.handler);
  }

 private:
  struct Entry {
    std::string event;
    std::int64_t token;
    IUnknown* handler;
  };
  std::vector<Entry> entries_;
  std::int64_t next_ = 1;
  bool closed_ = false;
};

// Hands a completion handler its result later, on this thread, and lets it go.
template <class Handler, class Result>
void complete_later(const char* what, Handler* handler, HRESULT status, Result* result) {
  // Without a handler nobody waits for the result, so nothing is posted and no reference is taken.
  if (handler == nullptr) return;
  // Both references are taken now because the caller may release its own before the message
  // arrives. `what` is kept as a bare pointer, so it must be a string literal or live as long.
  handler->AddRef();
  if (result != nullptr) result->AddRef();
  post([what, handler, status, result] {
    handler->Invoke(status, result);
    // The runtime's reference to the result goes right after Invoke. A client that did not add its
    // own there loses the object at once, and its "destroyed" line then comes before the handler's
    // "released" line.
    if (result != nullptr) result->Release();
    release_handler(what, handler);
  });
}

// Reads the whole stream from its start, or answers an empty string for a null one.
std::string read_stream(IStream* stream) {
  std::string bytes;
  if (stream == nullptr) return bytes;
  LARGE_INTEGER start{};
  // The client may leave the position at the end after writing, and describe and body each read
  // the same stream, so every read begins by going back to the start.
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  char buffer[65536];
  ULONG got = 0;
  while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got > 0) {
    bytes.append(buffer, got);
    // A read that does not fill the buffer is taken as the last. For 70000 bytes the first read
    // gives 65536 and the second 4464, which ends the loop. For exactly 65536 bytes a second read
    // gives 0 and ends it.
    if (got < sizeof buffer) break;
  }
  return bytes;
}

class Response final : public Unknown<StubICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* content, int status, LPCWSTR reason, LPCWSTR headers)
      : Unknown(nullptr, IID_ICoreWebView2WebResourceResponse), status_(status), reason_(reason ? reason : L""),
        headers_(headers ? headers : L"") {
    // The stream is kept, not copied: its bytes are read only when fetch asks for the description
    // and the body. The reference added here is dropped by the destructor.
    if (content != nullptr) {
      content->AddRef();
      content_ = content;
    }
  }
  ~Response() override {
    if (content_ != nullptr) content_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
    *status = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override {
    *reason = co_copy(reason_);
    return S_OK;
  }
  // What the answer holds, for the record.
  Object describe() const {
    Object headers;
    const std::string text = from_wide(headers_);
    // Splits the headers at CR LF and each line at its first colon, so a value may itself hold
    // colons. "A: 1\r\nB:2" gives A with "1" and B with "2": the spaces before a value are
    // skipped. A line without a colon is left out of the record.
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find("\r\n", start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::size_t value = colon + 1;
        while (value < line.size() && line[value] == ' ') ++value;
        headers.emplace_back(line.substr(0, colon), Value(line.substr(value)));
      }
      // Steps over the two characters of CR LF. After a last line without them, `start` lies
      // beyond the end of the text, which ends the loop.
      start = end + 2;
    }
    // The members are a list that fetch appends to its own record entry. The body is in base64
    // because it may be an image or other bytes that JSON text cannot carry.
    return Object{{"status", Value(status_)},
                  {"reason", Value(from_wide(reason_))},
                  {"headers", Value(std::move(headers))},
                  {"body", Value(base::base64_encode(read_stream(content_)))}};
  }
  std::string body() const { return read_stream(content_); }


 private:
  int status_;
  std::wstring reason_;
  std::wstring headers_;
  IStream* content_ = nullptr;
};

// Each request is a GET with just a URI; the runtime makes it inside ResourceRequestedArgs, which
// holds its first reference.
class Request final : public Unknown<StubICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri) : Unknown(nullptr, IID_ICoreWebView2WebResourceRequest), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_copy(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    *method = co_copy(L"GET");
    return S_OK;
  }


 private:
  std::wstring uri_;
};

class ResourceRequestedArgs final
    : public Unknown<StubICoreWebView2WebResourceRequestedEventArgs> {
 public:
  ResourceRequestedArgs(std::wstring uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
      : Unknown(nullptr, IID_ICoreWebView2WebResourceRequestedEventArgs), request_(new Request(std::move(uri))), context_(context) {}
  // The request's first reference and the one that put_Response added are both dropped here.
  // Whoever fired the event must therefore read the response before releasing the arguments.
  ~ResourceRequestedArgs() override {
    request_->Release();
    if (response_ != nullptr) response_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    request_->AddRef();
    *request = request_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
    // Before the client has put a response, this answers S_OK with a null pointer.
    if (response_ != nullptr) response_->AddRef();
    *response = response_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    // The new response is referenced before the old one is released, so putting the same object
    // twice does not destroy it in between. A null response takes back an earlier answer.
    if (response != nullptr) response->AddRef();
    if (response_ != nullptr) response_->Release();
    response_ = response;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
    *context = context_;
    return S_OK;
  }
  // The answer the client gave, when it is one of this runtime's responses.
  Response* response() const { return static_cast<Response*>(response_); }


 private:
  Request* request_;
  ICoreWebView2WebResourceResponse* response_ = nullptr;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
};

class MessageArgs final : public Unknown<StubICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring text)
      : Unknown(nullptr, IID_ICoreWebView2WebMessageReceivedEventArgs), source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = co_copy(source_);
    return S_OK;
  }
  // The text is quoted as a JSON string whatever it holds. A script step that posts the object
  // {"a":1} therefore reaches the client here as a string containing that JSON, and through
  // TryGetWebMessageAsString as the bare JSON text.
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
    *json = co_copy(to_wide(base::json::quote(from_wide(text_))));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    *text = co_copy(text_);
    return S_OK;
  }


 private:
  std::wstring source_;
  std::wstring text_;
};

// Carries one question to the client: navigate_now fires it, then reads cancelled() before
// releasing it. The id ties it to the later ContentLoading and NavigationCompleted of the same
// navigation.
class NavigationArgs final : public Unknown<StubICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationArgs(std::wstring uri, bool user, UINT64 id)
      : Unknown(nullptr, IID_ICoreWebView2NavigationStartingEventArgs), uri_(std::move(uri)), user_(user), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_copy(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    *user = user_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) override {
    *redirected = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
    *cancel = cancel_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = id_;
    return S_OK;
  }
  bool cancelled() const { return cancel_; }


 private:
  std::wstring uri_;
  bool user_;
  UINT64 id_;
  bool cancel_ = false;
};

class NewWindowArgs final : public Unknown<StubICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::wstring uri, bool user) : Unknown(nullptr, IID_ICoreWebView2NewWindowRequestedEventArgs), uri_(std::move(uri)), user_(user) {}
  ~NewWindowArgs() override {
    if (new_window_ != nullptr) new_window_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_copy(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* view) override {
    // As in put_Response, the new view is referenced before the old one is released, so the same
    // view may be given twice.
    if (view != nullptr) view->AddRef();
    if (new_window_ != nullptr) new_window_->Release();
    new_window_ = view;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** view) override {
    if (new_window_ != nullptr) new_window_->AddRef();
    *view = new_window_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
    *handled = handled_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    *user = user_ ? TRUE : FALSE;
    return S_OK;
  }
  // open_window reads this and given_window after the handlers have returned; the answer counts
  // only if it was set by then.
  bool handled() const { return handled_; }
  bool given_window() const { return new_window_ != nullptr; }


 private:
  std::wstring uri_;
  bool user_;
  bool handled_ = false;
  ICoreWebView2* new_window_ = nullptr;
};

class ContentLoadingArgs final : public Unknown<StubICoreWebView2ContentLoadingEventArgs> {
 public:
  explicit ContentLoadingArgs(UINT64 id) : Unknown(nullptr, IID_ICoreWebView2ContentLoadingEventArgs), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* error) override {
    *error = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = id_;
    return S_OK;
  }


 private:
  UINT64 id_;
};

class NavigationCompletedArgs final
    : public Unknown<StubICoreWebView2NavigationCompletedEventArgs> {
 public:
  NavigationCompletedArgs(UINT64 id, bool success) : Unknown(nullptr, IID_ICoreWebView2NavigationCompletedEventArgs), id_(id), success_(success) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
    *success = success_ ? TRUE : FALSE;
    return S_OK;
  }
  // A success reports UNKNOWN. A failure reports OPERATION_CANCELED, as navigate_now fails a
  // navigation only when the client cancelled it or the view was closed during NavigationStarting.
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
    *status = success_ ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN
                       : COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = id_;
    return S_OK;
  }


 private:
  UINT64 id_;
  bool success_;
};

class ProcessFailedArgs final : public Unknown<StubICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : Unknown(nullptr, IID_ICoreWebView2ProcessFailedEventArgs), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    *kind = kind_;
    return S_OK;
  }


 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// Every setting the client makes goes to the record.
class Settings final : public Unknown<StubICoreWebView2Settings3> {
 public:
  Settings() : Unknown(nullptr, IID_ICoreWebView2Settings3) {}
// Makes the getter and setter of one setting. The name serves as the key in values_ and as the
// name in the record, so the two agree. A setting never put reads as TRUE, and reading it stores
// nothing. A put is recorded even when the value does not change.
#define NORTWICK_SETTING(name)                                                   \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* value) override {                   \
    *value = values_.count(#name) ? values_[#name] : TRUE;                       \
    return S_OK;                                                                 \
  }                                                                              \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL value) override {                    \
    values_[#name] = value;                                                      \
    record(Object{{"event", Value("setting")}, {"name", Value(#name)},           \
                  {"value", Value(value != FALSE)}});                            \
    return S_OK;                                                                 \
  }
  NORTWICK_SETTING(IsScriptEnabled)
  NORTWICK_SETTING(IsWebMessageEnabled)
  NORTWICK_SETTING(AreDefaultScriptDialogsEnabled)
  NORTWICK_SETTING(IsStatusBarEnabled)
  NORTWICK_SETTING(AreDevToolsEnabled)
  NORTWICK_SETTING(AreDefaultContextMenusEnabled)
  NORTWICK_SETTING(AreHostObjectsAllowed)
  NORTWICK_SETTING(IsZoomControlEnabled)
  NORTWICK_SETTING(IsBuiltInErrorPageEnabled)
  NORTWICK_SETTING(AreBrowserAcceleratorKeysEnabled)
#undef NORTWICK_SETTING

 protected:
  // The three versions of the settings interface extend each other, so one pointer to the newest
  // serves them all. The base class would answer only for the third version and refuse a client
  // that asks for an older one.
  void* lookup(REFIID riid) override {
    if (IsEqualIID(riid, IID_ICoreWebView2Settings) || IsEqualIID(riid, IID_ICoreWebView2Settings2) ||
        IsEqualIID(riid, IID_ICoreWebView2Settings3)) {
      return static_cast<ICoreWebView2Settings3*>(this);
    }
    return nullptr;
  }

 private:
  // Values as the client gave them, one set for each view. They are only kept and reported: no
  // other code of the runtime acts on them.
  std::map<std::string, BOOL> values_;
};

// WebView and Controller point at each other and WebView at Environment, so the names are needed
// before the classes. WebView's constructor and destructor call Environment and are therefore
// defined after it.
class Environment;
class Controller;

// "*" in a filter stands for any run of characters.
bool matches(const std::wstring& pattern, const std::wstring& text) {
  // Walks both strings once and goes back only to the latest star. With "*b" and "abb" the star
  // first takes nothing, then "a"; "b" matches the second letter, but text is left, so the star
  // takes "ab" and "b" matches the last letter. A "?" in the pattern takes any one character.
  std::size_t p = 0, t = 0, star = std::wstring::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == text[t] || pattern[p] == L'?')) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == L'*') {
      // Notes where the star is and where its run begins. The run is empty at first and grows only
      // when the rest of the pattern fails.
      star = p++;
      resume = t;
    } else if (star != std::wstring::npos) {
      // On a mismatch the latest star takes one more character and the pattern goes on right after
      // it. Earlier stars need no second try: whatever they could give up, the latest one can take
      // instead.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  // The text is used up; trailing stars stand for nothing, and any other pattern character left
  // over means no match.
  return p == pattern.size();
}

// An event of an object of ours: its handlers are kept in the object's `events_`.
#define NORTWICK_EVENT(name, Handler)                                                     \
  HRESULT STDMETHODCALLTYPE add_##name(Handler* handler, EventRegistrationToken* token) override { \
    return events_.add(#name, handler, token);                                           \
  }                                                                                       \
  HRESULT STDMETHODCALLTYPE remove_##name(EventRegistrationToken token) override {        \
    return events_.remove(#name, token);                                                 \
  }

// One browser view. It has two separate end states: closed_ is final and makes most calls answer
// kInvalidState, while failed_ stands for a dead render process, which drops messages and scripts
// until Reload has run. The controller owns the view, but the client may hold it longer, so a
// closed view can still be alive and called.
class WebView final : public Unknown<StubICoreWebView2> {
 public:
  explicit WebView(Environment* environment);
  ~WebView() override;

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    if (closed_) return kInvalidState;
    settings_->AddRef();
    *settings = settings_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    *uri = co_copy(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (closed_) return kInvalidState;
    if (uri == nullptr) return E_INVALIDARG;
    // The "navigate" line is the client's request. The navigation itself runs from a posted
    // message, so Navigate returns before NavigationStarting fires, and its outcome comes later as
    // a "navigation" line.
    record(Object{{"event", Value("navigate")}, {"uri", Value(from_wide(uri))}});
    navigate_later(uri, false);
    return S_OK;
  }
  // After a failure a new render process takes a while to start.
  HRESULT STDMETHODCALLTYPE Reload() override {
    if (closed_) return kInvalidState;
    record(Object{{"event", Value("reload")}, {"uri", Value(from_wide(uri_))}});
    // The delayed call uses `this`, so the view holds a reference to itself until that call has
    // run, even if the client lets everything go meanwhile.
    AddRef();
    // The delay depends on the state at the time of the call. failed_ stays set until the delay is
    // over, so after a failure messages are still dropped for those 1500 ms. It is cleared before
    // navigating, so that the handlers of the new document find a working view.
    post_after(failed_ ? 1500 : 1, [this] {
      failed_ = false;
      if (!closed_) navigate_now(uri_, false);
      Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    if (closed_) return kInvalidState;
    const std::string text = from_wide(script ? script : L"");
    record(Object{{"event", Value("script")}, {"text", Value(text)}, {"delivered", Value(!failed_)}});
    // Nothing is executed: the text is kept for the script's "wait": "script" steps. navigate_now
    // empties the list when a new document loads. A script sent after a failure is recorded with
    // "delivered" false and not kept.
    if (!failed_) scripts_.push_back(text);
    if (handler != nullptr) {
      handler->AddRef();
      // The failure state is captured as it is now, so a reload before the message arrives does
      // not change the answer. The call does not use the view and needs no reference to it. The
      // result is the JSON text null, as for a script without a value.
      post([handler, failed = failed_] {
        handler->Invoke(failed ? E_FAIL : S_OK, failed ? nullptr : L"null");
        release_handler("ExecuteScriptCompleted", handler);
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    if (closed_) return kInvalidState;
    // Only recorded: the text does not join scripts_, so a wait for a script's text does not see
    // it. The id handed back is "1" for each script added.
    record(Object{{"event", Value("document-script")}, {"text", Value(from_wide(script ? script : L""))}});
    if (handler != nullptr) {
      handler->AddRef();
      post([handler] {
        handler->Invoke(S_OK, L"1");
        release_handler("AddScriptToExecuteOnDocumentCreatedCompleted", handler);
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    if (closed_) return kInvalidState;
    record(Object{{"event", Value("posted")}, {"json", Value(from_wide(json ? json : L""))}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    if (closed_) return kInvalidState;
    record(Object{{"event", Value("posted")}, {"text", Value(from_wide(text ? text : L""))}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    if (closed_) return kInvalidState;
    // Filters only accumulate. A null URI becomes an empty pattern, which matches nothing but an
    // empty URI.
    filters_.push_back({uri ? uri : L"", context});
    record(Object{{"event", Value("filter")}, {"uri", Value(from_wide(uri ? uri : L""))},
                  {"context", Value(static_cast<int>(context))}});
    return S_OK;
  }

  // The name becomes the event's string key and must be spelled exactly as in the call to fire.
  // Seven of these events are fired: NavigationStarting, ContentLoading, NavigationCompleted,
  // ProcessFailed, WebMessageReceived, NewWindowRequested and WebResourceRequested. For the others
  // handlers are just kept, so that adding, removing and releasing them works and is recorded.
  NORTWICK_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler)
  NORTWICK_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler)
  NORTWICK_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler)
  NORTWICK_EVENT(HistoryChanged, ICoreWebView2HistoryChangedEventHandler)
  NORTWICK_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
  NORTWICK_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler)
  NORTWICK_EVENT(FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
  NORTWICK_EVENT(ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler)
  NORTWICK_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler)
  NORTWICK_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler)
  NORTWICK_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler)
  NORTWICK_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler)
  NORTWICK_EVENT(DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler)
  NORTWICK_EVENT(ContainsFullScreenElementChanged,
                 ICoreWebView2ContainsFullScreenElementChangedEventHandler)
  NORTWICK_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler)
  NORTWICK_EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler)

  // ---- what the script makes the page and the runtime do ----

  void navigate_later(std::wstring uri, bool user) {
    // The reference keeps the view alive until the posted call has run. The URI is taken by value
    // because the client's string need not outlast its call to Navigate.
    AddRef();
    post([this, uri = std::move(uri), user] {
      navigate_now(uri, user);
      Release();
    });
  }

  // A navigation of the page: the client may cancel it; otherwise the document loads.
  bool navigate_now(const std::wstring& uri, bool user) {
    // A navigation queued before the view was closed ends here without events or a record.
    if (closed_) return false;
    const UINT64 id = ++navigation_id_;
    auto* args = new NavigationArgs(uri, user, id);
    events_.fire<ICoreWebView2NavigationStartingEventHandler>("NavigationStarting", this,
                                                              static_cast<ICoreWebView2NavigationStartingEventArgs*>(args));
    // The answer must be read before the release, which may delete the arguments.
    const bool cancelled = args->cancelled();
    args->Release();
    record(Object{{"event", Value("navigation")}, {"uri", Value(from_wide(uri))},
                  {"user", Value(user)}, {"cancelled", Value(cancelled)}});
    // A handler of NavigationStarting may have closed the view, which counts like a cancel. The
    // old uri_, document_ and scripts_ stay in place and loads_ does not grow, so a wait for loads
    // does not count this navigation.
    if (cancelled || closed_) {
      auto* done = new NavigationCompletedArgs(id, false);
      events_.fire<ICoreWebView2NavigationCompletedEventHandler>("NavigationCompleted", this,
                                                                 static_cast<ICoreWebView2NavigationCompletedEventArgs*>(done));
      done->Release();
      return false;
    }
    // The document is asked for before uri_ changes, so get_Source still gives the old URI during
    // WebResourceRequested. A request that no filter takes or no handler answers gives an empty
    // document; the load still goes on and counts.
    document_ = fetch(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT).value_or("");
    uri_ = uri;
    // Cleared before ContentLoading fires, so that scripts the client sends from that event on
    // belong to the new document.
    scripts_.clear();
    auto* loading = new ContentLoadingArgs(id);
    events_.fire<ICoreWebView2ContentLoadingEventHandler>("ContentLoading", this,
                                                          static_cast<ICoreWebView2ContentLoadingEventArgs*>(loading));
    loading->Release();
    // Counted and recorded before NavigationCompleted fires, so in the record "loaded" comes ahead
    // of whatever the client does in answer to that event.
    ++loads_;
    record(Object{{"event", Value("loaded")}, {"uri", Value(from_wide(uri))}, {"count", Value(loads_)}});
    auto* done = new NavigationCompletedArgs(id, true);
    events_.fire<ICoreWebView2NavigationCompletedEventHandler>("NavigationCompleted", this,
                                                               static_cast<ICoreWebView2NavigationCompletedEventArgs*>(done));
    done->Release();
    return true;
  }

  // A request of the page: through the client's handler when one of its filters takes the
  // URI, else to the network (which the tests have none of). Answers the body given.
  std::optional<std::string> fetch(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    // One matching filter is enough; both its context and its pattern must fit. The handlers are
    // called once, however many filters match.
    const bool filtered = std::any_of(filters_.begin(), filters_.end(), [&](const Filter& filter) {
      return (filter.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter.context == context) &&
             matches(filter.pattern, uri);
    });
    Object entry{{"event", Value("response")}, {"uri", Value(from_wide(uri))},
                 {"context", Value(static_cast<int>(context))}, {"filtered", Value(filtered)}};
    std::optional<std::string> body;
    if (filtered) {
      auto* args = new ResourceRequestedArgs(uri, context);
      events_.fire<ICoreWebView2WebResourceRequestedEventHandler>("WebResourceRequested", this,
                                                                  static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args));
      // The handlers must put their response before they return, as it is read right after the
      // calls. Without one the record entry has no "status" member, and the caller gets nothing
      // rather than an empty body.
      if (Response* response = args->response()) {
        for (auto& member : response->describe()) entry.push_back(std::move(member));
        body = response->body();
      }
      // Released only after the response has been read, because the arguments hold the reference
      // that keeps it alive.
      args->Release();
    }
    record(std::move(entry));
    return body;
  }

  void post_message(const std::wstring& source, const std::wstring& text) {
    // A closed view and one whose render process has failed have no page that could send. The
    // record line lets a test tell a dropped message from one that the client ignored.
    if (closed_ || failed_) {
      record(Object{{"event", Value("message-dropped")}, {"text", Value(from_wide(text))}});
      return;
    }
    auto* args = new MessageArgs(source, text);
    events_.fire<ICoreWebView2WebMessageReceivedEventHandler>("WebMessageReceived", this,
                                                              static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args));
    args->Release();
  }

  void open_window(const std::wstring& uri, bool user) {
    // Nothing is opened here: "opened" in the record only tells what would have followed from the
    // client's answer. The answer is read before the arguments are released.
    auto* args = new NewWindowArgs(uri, user);
    events_.fire<ICoreWebView2NewWindowRequestedEventHandler>("NewWindowRequested", this,
                                                              static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args));
    // Neither handled nor given a view of the client's: the runtime would open a popup.
    record(Object{{"event", Value("new-window")}, {"uri", Value(from_wide(uri))},
                  {"handled", Value(args->handled())}, {"given_window", Value(args->given_window())},
                  {"opened", Value(!args->handled() && !args->given_window())}});
    args->Release();
  }

  // The process behind the view ends: a render process leaves the view open to a reload; the
  // browser process takes the view with it.
  void fail(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    failed_ = true;
    auto* args = new ProcessFailedArgs(kind);
    // A handler of ProcessFailed may close and release the controller, and with it the last
    // reference to this view. This reference keeps the view alive until the method is done.
    AddRef();
    // For the browser process the view is closed before the event fires, so calls the client makes
    // from its handler already answer kInvalidState. The handlers must go after the firing, since
    // releasing them first would leave none to call.
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) close();
    events_.fire<ICoreWebView2ProcessFailedEventHandler>("ProcessFailed", this,
                                                         static_cast<ICoreWebView2ProcessFailedEventArgs*>(args));
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) events_.release_all();
    args->Release();
    Release();
  }

  // The Closed state: nothing more is done, and every handler is let go.
  void close() {
    // Only marks the state and records it once. The handlers go separately through
    // release_handlers, which allows fail to close the view first and still deliver ProcessFailed.
    if (closed_) return;
    closed_ = true;
    record(Object{{"event", Value("view-closed")}});
  }
  void release_handlers() { events_.release_all(); }

  bool closed() const { return closed_; }
  int loads() const { return loads_; }
  const std::wstring& uri() const { return uri_; }
  const std::string& document() const { return document_; }
  const std::vector<std::string>& scripts() const { return scripts_; }
  Controller* controller = nullptr;  // not owned: the controller owns the view


 private:
  struct Filter {
    std::wstring pattern;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
  };
  // A counted reference: the environment lives at least as long as each of its views, even when
  // the client has released it.
  Environment* environment_;
  Settings* settings_;
  Events events_;
  std::vector<Filter> filters_;
  std::wstring uri_ = L"about:blank";
  std::string document_;
  std::vector<std::string> scripts_;  // run in the current document
  // Raised for each navigation, cancelled ones included, so ids differ within a view; loads_
  // counts only documents that loaded.
  UINT64 navigation_id_ = 0;
  int loads_ = 0;
  bool closed_ = false;
  bool failed_ = false;
};

// Plain pointers without references: the constructor adds a view and the destructor takes it out.
// Views that are closed but still held by the client remain in the list, so users of it must check
// closed().
std::vector<WebView*> g_views;  // every view alive, newest last

class Controller final : public Unknown<StubICoreWebView2Controller> {
 public:
  // Takes over the first reference of a newly made view without adding one; the destructor drops
  // it. The view's pointer back is not counted, as two counted ones would keep both alive for
  // ever.
  Controller(HWND parent, WebView* view) : Unknown("controller", IID_ICoreWebView2Controller), parent_(parent), view_(view) {
    view_->controller = this;
  }
  ~Controller() override {
    // The pointer back is cleared first, so that code running while the handlers are released
    // finds no half-destroyed controller through top_window. The view is closed before its
    // reference is dropped, because the client may still hold it.
    view_->controller = nullptr;
    close_view();
    view_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    // A closed view is no longer handed out. A view that the client got earlier stays valid as an
    // object until released.
    if (view_->closed()) return kInvalidState;
    view_->AddRef();
    *view = view_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
    *visible = visible_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    if (view_->closed()) return kInvalidState;
    visible_ = visible != FALSE;
    // The setters act on nothing but the stored value and the record; the client's window is not
    // touched.
    record(Object{{"event", Value("controller")}, {"call", Value("put_IsVisible")}, {"value", Value(visible_)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
    *bounds = bounds_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    if (view_->closed()) return kInvalidState;
    bounds_ = bounds;
    record(Object{{"event", Value("controller")}, {"call", Value("put_Bounds")},
                  {"value", Value(Array{Value(bounds.left), Value(bounds.top), Value(bounds.right), Value(bounds.bottom)})}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    if (view_->closed()) return kInvalidState;
    record(Object{{"event", Value("controller")}, {"call", Value("MoveFocus")}, {"value", Value(static_cast<int>(reason))}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    if (view_->closed()) return kInvalidState;
    record(Object{{"event", Value("controller")}, {"call", Value("NotifyParentWindowPositionChanged")}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
    *parent = parent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    // Recorded on each call, also on a repeated one, while close_view does its work just once.
    record(Object{{"event", Value("controller")}, {"call", Value("Close")}});
    close_view();
    return S_OK;
  }

  NORTWICK_EVENT(ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler)
  NORTWICK_EVENT(MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler)
  NORTWICK_EVENT(GotFocus, ICoreWebView2FocusChangedEventHandler)
  NORTWICK_EVENT(LostFocus, ICoreWebView2FocusChangedEventHandler)
  NORTWICK_EVENT(AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler)

  HWND parent() const { return parent_; }
  void close_view() {
    // The controller has a flag of its own instead of asking view_->closed(), because a browser
    // process failure closes the view but leaves the controller's own handlers. Set before the
    // releases, it also stops a handler's destructor that calls Close again.
    if (released_) return;
    released_ = true;
    view_->close();
    view_->release_handlers();
    events_.release_all();
  }


 private:
  HWND parent_;
  WebView* view_;
  Events events_;
  RECT bounds_{};
  bool visible_ = true;
  bool released_ = false;
};

#undef NORTWICK_EVENT

class Environment final : public Unknown<StubICoreWebView2Environment> {
 public:
  Environment() : Unknown("environment", IID_ICoreWebView2Environment) {}
  // A client need not remove its NewBrowserVersionAvailable handler: what is left is released here
  // and shows in the record.
  ~Environment() override { events_.release_all(); }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (handler == nullptr) return E_POINTER;
    if (closed_) return kInvalidState;
    // The parent must be an existing window, since top_window later derives the client's main
    // window from it. A refusal comes back at once and the handler is not called.
    if (!IsWindow(parent)) return E_INVALIDARG;
    // The view adds a reference to this environment and its own first reference passes to the
    // controller, so releasing the controller is enough to take down both, unless the client holds
    // more references.
    auto* view = new WebView(this);
    auto* controller = new Controller(parent, view);
    record(Object{{"event", Value("controller-created")}});
    complete_later("CreateCoreWebView2ControllerCompleted", handler, S_OK,
                   static_cast<ICoreWebView2Controller*>(controller));
    // The controller starts at 1 and complete_later adds one, which makes 2. This release leaves 1
    // for the posted call. The client must add its own reference in Invoke, or the controller is
    // destroyed right after it.
    controller->Release();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                      LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** response) override {
    if (response == nullptr) return E_POINTER;
    *response = new Response(content, status, reason, headers);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
    *version = co_copy(kVersion);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(
      ICoreWebView2NewBrowserVersionAvailableEventHandler* handler, EventRegistrationToken* token) override {
    return events_.add("NewBrowserVersionAvailable", handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken token) override {
    return events_.remove("NewBrowserVersionAvailable", token);
  }
  void close() { closed_ = true; }


 private:
  Events events_;
  bool closed_ = false;
};

WebView::WebView(Environment* environment)
    : Unknown("webview", IID_ICoreWebView2), environment_(environment), settings_(new Settings()) {
  // The settings object needs no added reference, as its first one belongs to the view; the
  // environment is shared and does.
  environment_->AddRef();
  g_views.push_back(this);
}

WebView::~WebView() {
  // Taken out of the list first, so that code run by the releases below can no longer find this
  // view through current_view. The environment may be destroyed by the last line if nobody else
  // holds it.
  std::erase(g_views, this);
  settings_->Release();
  environment_->Release();
}

// ---- the script ----------------------------------------------------------------------------

struct Script {
  Array steps;
  // Index of the step being done or waited for. It moves on only after that step has succeeded.
  std::size_t next = 0;
  // The tick count when the present step became the current one; both "ms" waits and time limits
  // are measured from it.
  DWORD step_started = 0;
  // Set by a failed step or a timed-out wait and not cleared again: the rest of the script is then
  // skipped, while the runtime goes on serving the client.
  bool stopped = false;
} g_script;

// The newest view that is not closed, or null. After the newest is closed, the script's steps act
// on an older open one.
WebView* current_view() {
  for (auto it = g_views.rbegin(); it != g_views.rend(); ++it) {
    if (!(*it)->closed()) return *it;
  }
  return nullptr;
}

HWND top_window() {
  WebView* view = current_view();
  if (view == nullptr || view->controller == nullptr) return nullptr;
  // The controller's parent may be a child window, so the root above it is taken as the client's
  // main window. Once the view is closed there is no answer, even if the window still exists.
  return GetAncestor(view->controller->parent(), GA_ROOT);
}

std::string text_of(const Value* value) {
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// A URI of the script relative to the current document's origin, or as it stands.
std::wstring resolve(const std::string& uri) {
  // Anything with a scheme separator, and about: URIs, are used unchanged.
  if (uri.find("://") != std::string::npos || uri.rfind("about:", 0) == 0) return to_wide(uri);
  WebView* view = current_view();
  std::string base = view ? from_wide(view->uri()) : std::string();
  const std::size_t scheme = base.find("://");
  // Cuts the base at the first slash after "://", which leaves scheme and host; the 3 is the
  // length of that separator. "x.js" and "/x.js" thus both mean the file at the root, whatever
  // directory the current document is in. A base without any path is kept whole.
  if (scheme != std::string::npos) base = base.substr(0, base.find('/', scheme + 3));
  return to_wide(base + (uri.rfind("/", 0) == 0 ? "" : "/") + uri);
}

// The same-origin resources the current document names in src="..." and href="...".
std::vector<std::string> document_resources(const std::string& document) {
  std::vector<std::string> found;
  for (const char* attribute : {"src=\"", "href=\""}) {
    std::size_t at = 0;
    while ((at = document.find(attribute, at)) != std::string::npos) {
      // The search goes on from the start of the value, so each round moves forward. A value
      // without a closing quote ends the search for this attribute.
      at += std::strlen(attribute);
      const std::size_t end = document.find('"', at);
      if (end == std::string::npos) break;
      const std::string target = document.substr(at, end - at);
      // Keeps targets that begin with one slash. Two slashes name another host, and a target
      // without a leading slash is not taken. Each target is kept once, with those of src ahead of
      // those of href.
      if (target.rfind("/", 0) == 0 && target.rfind("//", 0) != 0 &&
          std::find(found.begin(), found.end(), target) == found.end()) {
        found.push_back(target);
      }
    }
  }
  return found;
}

// The per-connection proxy flags of the system's proxy options (PROXY_TYPE_*).
std::int64_t proxy_flags() {
  // The zeroed list has no connection name, which asks for the default connection's settings. A
  // failed query answers -1, which no set of flags gives, since those are an unsigned 32-bit value
  // widened to 64 bits.
  INTERNET_PER_CONN_OPTIONW option{};
  option.dwOption = INTERNET_PER_CONN_FLAGS;
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof list;
  list.dwOptionCount = 1;
  list.pOptions = &option;
  DWORD size = sizeof list;
  if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) return -1;
  return option.Value.dwValue;
}

Value rect_value(const RECT& r) {
  return Value(base::json::Array{Value(static_cast<std::int64_t>(r.left)),
                                 Value(static_cast<std::int64_t>(r.top)),
                                 Value(static_cast<std::int64_t>(r.right)),
                                 Value(static_cast<std::int64_t>(r.bottom))});
}

// The DPI the system gives the window (GetDpiForWindow, looked up: older systems lack it).
std::int64_t window_dpi(HWND hwnd) {
  using Function = UINT(WINAPI*)(HWND);
  // Looked up once and kept. Where the system lacks the function the answer is 0, which the
  // dpi_changed step replaces by 96.
  static const auto for_window = reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  return for_window != nullptr ? for_window(hwnd) : 0;
}

Object window_state() {
  HWND top = top_window();
  // Without an open view and its controller only "exists" false is reported; the other members are
  // absent.
  if (top == nullptr) return Object{{"event", Value("window")}, {"exists", Value(false)}};
  RECT bounds{};
  GetWindowRect(top, &bounds);
  RECT client{};
  // The client rectangle begins at 0,0, so its right and bottom are the width and height, while
  // the window rectangle is in screen coordinates.
  GetClientRect(top, &client);
  return Object{{"event", Value("window")},
                {"exists", Value(IsWindow(top) != FALSE)},
                {"visible", Value(IsWindowVisible(top) != FALSE)},
                {"iconic", Value(IsIconic(top) != FALSE)},
                {"foreground", Value(GetForegroundWindow() == top)},
                {"bounds", rect_value(bounds)},
                {"client", rect_value(client)},
                {"dpi", Value(window_dpi(top))}};
}

// The client's notification-area icons: its top-level windows that own one.
std::vector<HWND> process_windows() {
  std::vector<HWND> found;
  EnumWindows(
      [](HWND hwnd, LPARAM data) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        // The vector travels through the LPARAM because a window callback cannot capture. Windows
        // of other processes and the runtime's own message window are left out; TRUE keeps the
        // enumeration going.
        if (pid == GetCurrentProcessId() && hwnd != g_messages) {
          reinterpret_cast<std::vector<HWND>*>(data)->push_back(hwnd);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Whether any window of this process has icon `id` in the notification area: a change that
// alters nothing succeeds only for an icon that is there.
bool tray_icon_present(UINT id) {
  // The shell knows an icon by its window and its id together, and the runtime does not know which
  // window the client used, so each is tried.
  for (HWND hwnd : process_windows()) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = hwnd;
    data.uID = id;
    data.uFlags = 0;
    if (Shell_NotifyIconW(NIM_MODIFY, &data)) return true;
  }
  return false;
}

void remove_tray_icon(UINT id) {
  // A delete for a window without the icon fails and is ignored. The client is not told, so its
  // own idea of the icon stays as it was.
  for (HWND hwnd : process_windows()) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = hwnd;
    data.uID = id;
    Shell_NotifyIconW(NIM_DELETE, &data);
  }
}

// Looks only at scripts delivered to the current document of the current view, as a new document
// empties the list. An empty `part` matches as soon as there is one script.
bool any_script_contains(const std::string& part) {
  WebView* view = current_view();
  if (view == nullptr) return false;
  for (const auto& script : view->scripts()) {
    if (script.find(part) != std::string::npos) return true;
  }
  return false;
}

// Whether the wait of `step` is over.
bool waited(const Value& step) {
  // Asked at each tick of the script timer, so it must answer at once from the present state and
  // not block.
  const std::string what = text_of(step.find("wait"));
  WebView* view = current_view();
  if (what == "loads") {
    const auto count = step.find("count") ? step.find("count")->as_i64().value_or(1) : 1;
    // Loads are counted from the view's creation, not from the start of this step: a wait for
    // count 1 is over immediately after any earlier load. To wait for a second document the script
    // must ask for 2.
    return view != nullptr && view->loads() >= count;
  }
  if (what == "script") return any_script_contains(text_of(step.find("contains")));
  if (what == "visible" || what == "hidden") {
    HWND top = top_window();
    // One comparison serves both waits: "hidden" is over when visibility is false. Without a main
    // window neither is over; that case is "gone".
    return top != nullptr && (IsWindowVisible(top) != FALSE) == (what == "visible");
  }
  if (what == "gone") return top_window() == nullptr || !IsWindow(top_window());
  if (what == "tray") {
    // Without "present" the step waits for the icon to appear; with false, for it to go.
    const bool want = step.find("present") == nullptr || step.find("present")->as_bool();
    return tray_icon_present(1) == want;
  }
  if (what == "ms") {
    const auto ms = step.find("ms") ? step.find("ms")->as_i64().value_or(0) : 0;
    // The unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
    // gives 0x20, which is 32 ms.
    return GetTickCount() - g_script.step_started >= static_cast<DWORD>(ms);
  }
  if (what == "forever") return false;
  return true;
}

// Runs one step that does something; false when it cannot be done (the script stops).
bool run_step(const Value& step) {
  // The view is looked up once for the step, and the first known key in the order below decides
  // what the step does. Steps on the view go through need_view, which records why they failed;
  // steps that lack a main window end the script without such a line.
  WebView* view = current_view();
  auto need_view = [&] {
    if (view == nullptr) record(Object{{"event", Value("step-failed")}, {"why", Value("no web view")}});
    return view != nullptr;
  };
  if (const Value* uri = step.find("fetch")) {
    if (!need_view()) return false;
    // The body is dropped here: the test sees the answer in the "response" line that fetch writes.
    // A request without an answer still counts as a step done.
    view->fetch(resolve(uri->as_string()), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER);
    return true;
  }
  if (step.find("fetch_assets")) {
    if (!need_view()) return false;
    // The list is a copy, so a change of document caused by a handler does not disturb the loop.
    for (const auto& target : document_resources(view->document())) {
      view->fetch(resolve(target), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER);
    }
    return true;
  }
  if (const Value* message = step.find("post")) {
    if (!need_view()) return false;
    // A string is sent as it is; any other JSON value is sent as its text, which saves the script
    // from quoting it twice.
    const std::string text = message->is_string() ? message->as_string() : base::json::dump(*message);
    const std::string source = text_of(step.find("source"));
    // The source defaults to the current document's URI. A script can give another, to show what
    // the client does with messages from elsewhere.
    view->post_message(source.empty() ? view->uri() : to_wide(source), to_wide(text));
    return true;
  }
  if (const Value* uri = step.find("navigate")) {
    if (!need_view()) return false;
    const bool user = step.find("user") && step.find("user")->as_bool();
    // The result is ignored: a navigation that the client cancels is a step done, and the record
    // tells the outcome.
    view->navigate_now(resolve(uri->as_string()), user);
    return true;
  }
  if (const Value* uri = step.find("new_window")) {
    if (!need_view()) return false;
    const bool user = step.find("user") && step.find("user")->as_bool();
    view->open_window(resolve(uri->as_string()), user);
    return true;
  }
  if (step.find("close")) {
    HWND top = top_window();
    if (top == nullptr) return false;
    // Posted rather than sent, so the client closes from its own message loop after this step has
    // returned, not in the middle of it.
    PostMessageW(top, WM_CLOSE, 0, 0);
    return true;
  }
  if (const Value* kind = step.find("fail")) {
    if (!need_view()) return false;
    view->fail(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind->as_i64().value_or(1)));
    return true;
  }
  if (step.find("end_session")) {
    HWND top = top_window();
    if (top == nullptr) return false;
    // Both messages are sent, so each has been handled when its line is recorded. WM_ENDSESSION
    // follows whatever the query answered. The proxy flags are read after it and show the state
    // the client leaves behind at the end of the session.
    const LRESULT query = SendMessageW(top, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    record(Object{{"event", Value("query-end-session")}, {"answer", Value(static_cast<std::int64_t>(query))}});
    SendMessageW(top, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    record(Object{{"event", Value("end-session")}, {"proxy_flags", Value(proxy_flags())}});
    // The session ends with the message answered: nothing of the program runs after it.
    TerminateProcess(GetCurrentProcess(), 0x40010004);
    return true;
  }
  if (step.find("remove_tray")) {
    remove_tray_icon(1);
    return true;
  }
  if (step.find("taskbar_created")) {
    // The shell broadcasts this registered message when its taskbar is made anew, and programs
    // answer by adding their icons again. After a remove_tray step it lets a test see whether the
    // client restores its icon.
    const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
    PostMessageW(HWND_BROADCAST, message, 0, 0);
    return true;
  }
  if (step.find("proxy_state")) {
    record(Object{{"event", Value("proxy")}, {"flags", Value(proxy_flags())}});
    return true;
  }
  if (step.find("window_state")) {
    record(window_state());
    return true;
  }
  if (step.find("tray_state")) {
    record(Object{{"event", Value("tray")}, {"present", Value(tray_icon_present(1))}});
    return true;
  }
  if (step.find("move")) {
    HWND top = top_window();
    if (top == nullptr) return false;
    RECT r{};
    GetWindowRect(top, &r);
    // Moves by 10 pixels both ways. SWP_NOSIZE makes the two zeros for the size count for nothing.
    SetWindowPos(top, nullptr, r.left + 10, r.top + 10, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    return true;
  }
  if (const Value* size = step.find("resize")) {
    HWND top = top_window();
    // The size must be an array of exactly two numbers, the outer width and height; an element
    // that is not an integer counts as 0.
    if (top == nullptr || !size->is_array() || size->as_array().size() != 2) return false;
    SetWindowPos(top, nullptr, 0, 0, static_cast<int>(size->as_array()[0].as_i64().value_or(0)),
                 static_cast<int>(size->as_array()[1].as_i64().value_or(0)),
                 SWP_NOMOVE | SWP_NOZORDER);
    return true;
  }
  if (const Value* dpi = step.find("dpi_changed")) {
    // What the system sends when the window reaches a monitor of another scale: the new DPI
    // and a rectangle for the window that keeps its size in DIPs.
    HWND top = top_window();
    const std::int64_t to = dpi->as_i64().value_or(0);
    if (top == nullptr || to <= 0) return false;
    // Remembers the DPI of the last such step, because the system's own value does not change with
    // a message that is only imitated. The first step starts from the window's real DPI, or 96 if
    // that is unknown.
    static std::int64_t from = 0;
    if (from == 0) from = window_dpi(top) > 0 ? window_dpi(top) : 96;
    RECT r{};
    GetWindowRect(top, &r);
    // The top left corner stays and the size is scaled, multiplying before dividing to keep the
    // precision. From 96 to 144, 800 by 600 becomes 1200 by 900; a further step back to 96 divides
    // by 144.
    RECT suggested{r.left, r.top,
                   r.left + static_cast<LONG>((r.right - r.left) * to / from),
                   r.top + static_cast<LONG>((r.bottom - r.top) * to / from)};
    from = to;
    // The client gets a pointer to `suggested` and could write to it, so the record uses a copy
    // made beforehand.
    const RECT asked = suggested;
    SendMessageW(top, WM_DPICHANGED, MAKEWPARAM(to, to), reinterpret_cast<LPARAM>(&suggested));
    // The window's rectangle as the client left it, read before any message is pumped: under
    // wine the X server's answers to earlier moves and sizes arrive later and may be laid over
    // it (a late one for a smaller size comes back clamped to the new minimum).
    RECT after{};
    GetWindowRect(top, &after);
    record(Object{{"event", Value("dpi-changed")}, {"dpi", Value(to)},
                  {"suggested", rect_value(asked)}, {"bounds", rect_value(after)}});
    return true;
  }
  if (step.find("activate")) {
    HWND top = top_window();
    if (top == nullptr) return false;
    SetActiveWindow(top);
    // The messages are also sent directly, so the client handles an activation even where
    // SetActiveWindow changes nothing, for instance when the window is already active.
    SendMessageW(top, WM_ACTIVATE, WA_ACTIVE, 0);
    SendMessageW(top, WM_SETFOCUS, 0, 0);
    return true;
  }
  if (step.find("minimize")) {
    HWND top = top_window();
    if (top == nullptr) return false;
    ShowWindow(top, SW_MINIMIZE);
    return true;
  }
  if (step.find("note")) {
    record(Object{{"event", Value("note")}, {"text", Value(text_of(step.find("note")))}});
    return true;
  }
  record(Object{{"event", Value("step-failed")}, {"why", Value("unknown step")}, {"step", step}});
  return false;
}

void advance_script() {
  // Each pass returns, so one call finishes at most one step and the next one waits for another
  // tick.
  while (!g_script.stopped && g_script.next < g_script.steps.size()) {
    const Value& step = g_script.steps[g_script.next];
    if (step.find("wait")) {
      if (!waited(step)) {
        // A wait that is not over is asked again at the next tick until its limit, 15000 ms unless
        // the step gives another. This holds for "ms" waits too: one of 20000 ms needs a larger
        // timeout_ms or it stops the script after 15 s. Only "forever" has no limit.
        const auto limit = step.find("timeout_ms") ? step.find("timeout_ms")->as_i64().value_or(15000) : 15000;
        if (text_of(step.find("wait")) != "forever" &&
            GetTickCount() - g_script.step_started > static_cast<DWORD>(limit)) {
          record(Object{{"event", Value("step-timeout")}, {"index", Value(g_script.next)}, {"step", step}});
          g_script.stopped = true;
        }
        return;
      }
    } else if (!run_step(step)) {
      // A failed step gets no "step-done" line, and since `next` stays put the script never goes
      // past it.
      g_script.stopped = true;
      return;
    }
    record(Object{{"event", Value("step-done")}, {"index", Value(g_script.next)}});
    ++g_script.next;
    // The clock restarts here, so a wait is measured from the end of the step before it.
    g_script.step_started = GetTickCount();
    // Work that the step started (answers posted by the client) runs before the next step.
    return;
  }
}

void load_script() {
  const std::wstring path = env_text(L"NORTWICK_STAND_IN_SCRIPT");
  // Without a script the timer is not started and the runtime only answers the client's calls.
  if (path.empty()) return;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  std::string text;
  // A file that cannot be opened leaves the text empty, which is handled together with text that
  // is not a JSON array: one "script-unreadable" line and no steps.
  if (file != INVALID_HANDLE_VALUE) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    CloseHandle(file);
  }
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_array()) {
    record(Object{{"event", Value("script-unreadable")}, {"path", Value(from_wide(path))}});
    return;
  }
  g_script.steps = parsed->as_array();
  g_script.step_started = GetTickCount();
  // The ticks arrive through the client's message loop, so steps run on its thread, between its
  // other messages, and only while it pumps them.
  SetTimer(g_messages, kScriptTimer, 25, nullptr);
}

LRESULT CALLBACK message_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kPosted) {
    // Takes over the function that post allocated; it is deleted when this block ends, after the
    // call.
    std::unique_ptr<std::function<void()>> call(reinterpret_cast<std::function<void()>*>(lparam));
    (*call)();
    return 0;
  }
  if (message == WM_TIMER && wparam == kScriptTimer) {
    advance_script();
    return 0;
  }
  if (message == WM_TIMER) {
    // Killed before the call, because a timer repeats and the call may itself pump messages. The
    // function is then moved out and its entry erased before it runs, since it may call post_after
    // and change the map.
    KillTimer(hwnd, wparam);
    auto found = g_delayed.find(wparam);
    if (found != g_delayed.end()) {
      auto fn = std::move(found->second);
      g_delayed.erase(found);
      fn();
    }
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// The program's application manifest, as the loader reads it.
std::string program_manifest() {
  // The null module means the program's executable, not this DLL. A program without the resource
  // gives an empty string.
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(nullptr, found);
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  if (bytes == nullptr) return {};
  // A resource has no terminator, so its size must be given.
  return std::string(static_cast<const char*>(bytes), SizeofResource(nullptr, found));
}

// The file of the common controls that the program's activation context gives.
std::string common_controls_file() {
  // The path shows which copy of the library the name leads to for this program. The load is
  // undone right after the path is read.
  HMODULE controls = LoadLibraryW(L"comctl32.dll");
  if (controls == nullptr) return {};
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(controls, path, MAX_PATH);
  FreeLibrary(controls);
  return from_wide(path);
}

bool start_thread_window() {
  // The window is made once, and belongs to the thread that made the first call. Posted calls and
  // timers run there, so that thread must pump messages.
  if (g_messages != nullptr) return true;
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = message_proc;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = L"NortwickStandInRuntime";
  RegisterClassExW(&type);
  // HWND_MESSAGE makes a window that is never shown and gets no broadcasts. A failed registration
  // is not checked by itself: the creation then fails too and the function answers false, and a
  // later call tries again.
  g_messages = CreateWindowExW(0, type.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               type.hInstance, nullptr);
  return g_messages != nullptr;
}

}  // namespace
}  // namespace stand_in

// The runtime's environment factory, as the client calls it.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_type, LPCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  using namespace stand_in;
  if (handler == nullptr) return E_POINTER;
  // Must come before complete_later and load_script, which both need g_messages.
  if (!start_thread_window()) return E_FAIL;
  std::string version;
  ICoreWebView2EnvironmentOptions* given = nullptr;
  // The options may be null or lack the interface; the target version is then recorded as an empty
  // string. The text received belongs to this function and is freed after it is copied, and the
  // interface is released in either case.
  if (options != nullptr &&
      SUCCEEDED(options->QueryInterface(IID_ICoreWebView2EnvironmentOptions, reinterpret_cast<void**>(&given)))) {
    LPWSTR text = nullptr;
    if (SUCCEEDED(given->get_TargetCompatibleBrowserVersion(&text)) && text != nullptr) {
      version = from_wide(text);
      CoTaskMemFree(text);
    }
    given->Release();
  }
  record(Object{{"event", Value("environment")},
                {"manifest", Value(program_manifest())},
                {"common_controls", Value(common_controls_file())},
                {"check_running_instance", Value(check_running_instance)},
                {"runtime_type", Value(runtime_type)},
                {"user_data_folder", Value(from_wide(user_data_folder ? user_data_folder : L""))},
                {"target_version", Value(version)}});
  auto* environment = new Environment();
  complete_later("CreateCoreWebView2EnvironmentCompleted", handler, S_OK,
                 static_cast<ICoreWebView2Environment*>(environment));
  // As with the controller, this leaves the posted call's reference as the only one until the
  // client adds its own in Invoke.
  environment->Release();
  static bool script_loaded = false;
  // The script is started once for the process. A second environment, made after a failure for
  // instance, goes on with the same script at the step it has reached.
  if (!script_loaded) {
    script_loaded = true;
    load_script();
  }
  return S_OK;
}
