#include "shell/gtk/gtk_backend.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/stdout_lines.h"
#include "platform/env.h"
#include "platform/files.h"
#include "shell/assets.h"
#include "shell/page_bridge.h"
#include "shell/paths.h"
#include "shell/permissions.h"

namespace shell {

// The page's entry point script, embedded by the build.
std::string_view ipc_bridge_js();

namespace {

using base::json::Object;

constexpr const char* kMessageChannel = "nortwick";
constexpr double kMemoryPollIntervalS = 120;

// Origin of a URI: "scheme://host" with ":port" when it has one; empty when it has none.
std::string origin_of(const char* uri) {
  if (uri == nullptr) return {};
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return {};
  std::string origin;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme != nullptr && host != nullptr && *host != '\0') {
    origin = std::string(scheme) + "://" + host;
    if (g_uri_get_port(parsed) > 0) origin += ":" + std::to_string(g_uri_get_port(parsed));
  }
  g_uri_unref(parsed);
  return origin;
}

// The user-script pattern of every page of an origin. Patterns name no port, so that of an
// origin with a port ("http://127.0.0.1:5173") is its scheme and host.
std::string origin_pattern(const std::string& origin) {
  const auto host_start = origin.find("://");
  const auto port = host_start == std::string::npos ? std::string::npos
                                                     : origin.find(':', host_start + 3);
  return origin.substr(0, port) + "/*";
}

// Runs a function posted from any thread on the GTK main loop.
gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
  return G_SOURCE_REMOVE;
}

class GtkBackend;

class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(std::string label, GtkWindow* window, WebKitWebView* view)
      : label_(std::move(label)), window_(window), view_(view) {}

  std::string_view label() const override { return label_; }
  base::Status show() override {
    if (window_) gtk_widget_show(GTK_WIDGET(window_));
    return alive();
  }
  base::Status hide() override {
    if (window_) gtk_widget_hide(GTK_WIDGET(window_));
    return alive();
  }
  base::Status unminimize() override {
    if (window_) gtk_window_deiconify(window_);
    return alive();
  }
  base::Status set_focus() override {
    if (window_) gtk_window_present(window_);
    return alive();
  }

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  void forget() {
    window_ = nullptr;
    view_ = nullptr;
  }

  // Runs a script in the page; nothing happens once the window is gone.
  void run_script(const std::string& script) {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

 private:
  base::Status alive() const {
    if (!window_) return base::fail("the window is closed");
    return base::ok();
  }

  std::string label_;
  GtkWindow* window_;
  WebKitWebView* view_;
};

class GtkShellMenuItem final : public MenuItem {
 public:
  GtkShellMenuItem(std::string id, GtkWidget* item) : id_(std::move(id)), item_(item) {
    g_object_ref_sink(item_);
  }
  ~GtkShellMenuItem() override { g_object_unref(item_); }
  std::string_view id() const override { return id_; }
  base::Status set_text(std::string_view text) override {
    gtk_menu_item_set_label(GTK_MENU_ITEM(item_), std::string(text).c_str());
    return base::ok();
  }
  GtkWidget* widget() const { return item_; }

 private:
  std::string id_;
  GtkWidget* item_;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// The tray icon as a status icon: the menu opens on a right press and on a left release, and
// every press and release is handed on as an icon event.
class GtkShellTray final : public Tray {
 public:
  explicit GtkShellTray(TrayDefinition definition) : definition_(std::move(definition)) {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const auto& item : definition_.menu) {
      if (!item) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* widget = static_cast<GtkShellMenuItem&>(*item).widget();
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
      g_object_set_data_full(G_OBJECT(widget), "nortwick-id",
                             g_strdup(std::string(item->id()).c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), this);
    }
    gtk_widget_show_all(menu_);

    icon_ = gtk_status_icon_new();
    if (definition_.icon) {
      auto* bytes = g_bytes_new(definition_.icon->rgba.data(), definition_.icon->rgba.size());
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                    static_cast<int>(definition_.icon->width),
                                                    static_cast<int>(definition_.icon->height),
                                                    static_cast<int>(definition_.icon->width * 4));
      g_bytes_unref(bytes);
      gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
      g_object_unref(pixbuf);
    }
    gtk_status_icon_set_tooltip_text(icon_, definition_.tooltip.c_str());
    gtk_status_icon_set_title(icon_, definition_.tooltip.c_str());
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
    gtk_status_icon_set_visible(icon_, TRUE);
  }
  ~GtkShellTray() override {
    g_object_unref(icon_);
    g_object_unref(menu_);
  }

 private:
  static void on_item_activate(GtkMenuItem* item, gpointer data) {
    auto* tray = static_cast<GtkShellTray*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "nortwick-id"));
    if (id && tray->definition_.on_menu_event) tray->definition_.on_menu_event(id);
  }

  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* tray = static_cast<GtkShellTray*>(data);
    TrayIconEvent icon_event;
    icon_event.kind = event->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick
                                                       : TrayIconEvent::Kind::Click;
    icon_event.button = event->button == 1   ? TrayIconEvent::Button::Left
                        : event->button == 3 ? TrayIconEvent::Button::Right
                                             : TrayIconEvent::Button::Middle;
    icon_event.state = event->type == GDK_BUTTON_RELEASE ? TrayIconEvent::ButtonState::Up
                                                         : TrayIconEvent::ButtonState::Down;
    // The icon event goes first: a left release shows the window, then the menu opens over
    // it (a menu opened on the press would take the release for itself).
    if (tray->definition_.on_icon_event) tray->definition_.on_icon_event(icon_event);
    const bool opens_menu = (event->type == GDK_BUTTON_PRESS && event->button == 3) ||
                            (event->type == GDK_BUTTON_RELEASE && event->button == 1 &&
                             tray->definition_.menu_on_left_click);
    if (opens_menu) {
      gtk_menu_popup_at_pointer(GTK_MENU(tray->menu_), reinterpret_cast<GdkEvent*>(event));
    }
    return TRUE;
  }

  TrayDefinition definition_;
  GtkWidget* menu_;
  GtkStatusIcon* icon_;
};
G_GNUC_END_IGNORE_DEPRECATIONS

#ifdef NORTWICK_TEST_HOOKS
// A test build trusts the stand-in service that NORTWICK_TEST_CA_FILE vouches for. The web view
// has no way to take a CA of its own, so the service's certificate, the file that
// NORTWICK_TEST_SERVICE_CERT_FILE names, is checked against that CA and for the service's host
// (NORTWICK_TEST_SERVICE_HOST), and only a certificate that passes is accepted, for that host
// alone. Two files and a signature check: no connection, and none of the system's own CAs are
// read. Most of its 10 ms is the first load of the TLS backend, so it runs on a thread of its
// own while the toolkit starts, and the web context takes its result before any page loads.
struct TestServiceCertificate {
  GTlsCertificate* certificate = nullptr;  // owned; null when the host is not trusted
  std::string host;
  std::string refusal;  // why not, when a host was named
};

TestServiceCertificate load_test_service_certificate() {
  TestServiceCertificate found;
  auto ca_file = platform::get_env("NORTWICK_TEST_CA_FILE");
  auto host = platform::get_env("NORTWICK_TEST_SERVICE_HOST");
  if (!ca_file || ca_file->empty() || !host || host->empty()) return found;
  found.host = *host;
  auto refuse = [&](std::string why) {
    found.refusal = std::move(why);
    return std::move(found);
  };
  auto cert_file = platform::get_env("NORTWICK_TEST_SERVICE_CERT_FILE");
  if (!cert_file || cert_file->empty()) {
    return refuse("NORTWICK_TEST_SERVICE_CERT_FILE is not set");
  }
  g_autoptr(GError) error = nullptr;
  g_autoptr(GTlsCertificate) ca = g_tls_certificate_new_from_file(ca_file->c_str(), &error);
  if (!ca) return refuse(error->message);
  g_autoptr(GTlsCertificate) certificate =
      g_tls_certificate_new_from_file(cert_file->c_str(), &error);
  if (!certificate) return refuse(error->message);
  g_autoptr(GSocketConnectable) address = g_network_address_parse(host->c_str(), 443, &error);
  if (!address) return refuse(error->message);
  const GTlsCertificateFlags flags = g_tls_certificate_verify(certificate, address, ca);
  if (flags != 0) {
    return refuse("its certificate does not pass the check against the CA (flags " +
                  std::to_string(static_cast<unsigned>(flags)) + ")");
  }
  found.certificate = G_TLS_CERTIFICATE(g_steal_pointer(&certificate));
  found.host = g_network_address_get_hostname(G_NETWORK_ADDRESS(address));
  return found;
}

void trust_test_service(WebKitWebContext* context, TestServiceCertificate found) {
  if (found.certificate) {
    webkit_web_context_allow_tls_certificate_for_host(context, found.certificate,
                                                      found.host.c_str());
    g_object_unref(found.certificate);
  } else if (!found.host.empty()) {
    base::log::warn(base::log::kTargetLib,
                    "the test service " + found.host + " is not trusted: " + found.refusal);
  }
}
#endif

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(GtkBackendOptions options) : options_(options) {}

  void set_hooks(BackendHooks hooks) override { hooks_ = std::move(hooks); }

  base::Status create_windows(const Context& context) override {
    context_ = &context;
    if (!context.assets) return base::fail("the application context carries no assets");
    provider_.emplace(*context.assets);
    if (auto web = make_web_context(); !web) return web;
    for (const auto& config : context.windows) create_window(config);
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
    if (!target || !target->gtk_window()) return base::fail("window not found");
    gtk_widget_destroy(GTK_WIDGET(target->gtk_window()));  // "destroy" does the bookkeeping
    return base::ok();
  }

  base::Status open_url(std::string_view url) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "the URL could not be opened";
      g_clear_error(&error);
      return base::fail(text);
    }
    return base::ok();
  }

  void show_dialog(DialogRequest request, std::function<void(bool)> done) override {
    GtkWindow* parent = nullptr;
    if (auto owner = find_window(request.window)) parent = owner->gtk_window();
    const GtkMessageType type = request.level == "error"     ? GTK_MESSAGE_ERROR
                                : request.level == "warning" ? GTK_MESSAGE_WARNING
                                : request.kind == DialogRequest::Kind::Message
                                    ? GTK_MESSAGE_INFO
                                    : GTK_MESSAGE_QUESTION;
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        GTK_BUTTONS_NONE, "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    if (request.kind != DialogRequest::Kind::Message) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    auto* callback = new std::function<void(bool)>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
          auto* fn = static_cast<std::function<void(bool)>*>(data);
          gtk_widget_destroy(GTK_WIDGET(d));
          (*fn)(response == GTK_RESPONSE_OK);
          *fn = [](bool) {};  // answered once; a later signal does nothing
        }),
        callback,
        +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
  }

  // Shown before the loop runs: the dialog runs a loop of its own until it is answered.
  void show_start_failure(const StartFailure& failure) override {
    if (!gtk_init_check(nullptr, nullptr)) {  // no display: standard error is all there is
      std::fprintf(stderr, "%s\n%s\n", failure.title.c_str(), failure.message.c_str());
      return;
    }
    if (failure.right_to_left) gtk_widget_set_default_direction(GTK_TEXT_DIR_RTL);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "%s", failure.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             failure.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), failure.title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
  }

  void post(std::function<void()> fn) override {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                    nullptr);
  }

  base::Result<std::shared_ptr<MenuItem>> create_menu_item(std::string id, std::string text,
                                                           bool enabled) override {
    GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
    gtk_widget_set_sensitive(item, enabled);
    return std::shared_ptr<MenuItem>(std::make_shared<GtkShellMenuItem>(std::move(id), item));
  }

  base::Result<std::unique_ptr<Tray>> create_tray(TrayDefinition definition) override {
    // The backend keeps the icon for the life of the program; the handle owns nothing.
    trays_.push_back(std::make_unique<GtkShellTray>(std::move(definition)));
    return std::make_unique<Tray>();
  }

  void run_loop() override {
#ifdef NORTWICK_TEST_HOOKS
    test_service_ = std::async(std::launch::async, load_test_service_certificate);
#endif
    if (!gtk_init_check(nullptr, nullptr)) {
      std::fprintf(stderr, "cannot open the display\n");
      std::_Exit(1);
    }
    post([this] {
      if (hooks_.ready) hooks_.ready();
    });
    gtk_main();
  }

  void quit_loop() override {
    quitting_ = true;
    gtk_main_quit();
  }

 private:
  std::shared_ptr<GtkShellWindow> find_window(std::string_view label) const {
    for (const auto& window : windows_) {
      if (window->label() == label) return window;
    }
    return nullptr;
  }

  // One web context for every window: the application scheme, and website data (local
  // storage) kept under the application data folder, so that it survives a restart.
  base::Status make_web_context() {
    HostPaths paths(context_->identifier);
    auto data_dir = paths.app_data_dir();
    if (!data_dir) return base::fail(data_dir.error());
    const auto web_dir = *data_dir / "webview";
    if (auto made = platform::create_private_dirs(web_dir); !made) return made;
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (web_dir / "data").c_str(), "base-cache-directory",
        (web_dir / "cache").c_str(), nullptr);
    // The engine measures each of its processes' memory every 30 s by reading the process's
    // whole memory map, one of the larger costs of an idle window. The page's memory
    // hardly changes while it idles: every two minutes is enough to see it grow.
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollIntervalS);
    webkit_website_data_manager_set_memory_pressure_settings(memory);
    web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                   data, "memory-pressure-settings", memory,
                                                   nullptr));
    webkit_memory_pressure_settings_free(memory);
    g_object_unref(data);

    webkit_web_context_register_uri_scheme(web_context_, context_->app_scheme.c_str(),
                                           on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, context_->app_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                context_->app_scheme.c_str());
#ifdef NORTWICK_TEST_HOOKS
    if (test_service_.valid()) trust_test_service(web_context_, test_service_.get());
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started),
                       this);
    }
#endif
    return base::ok();
  }

#ifdef NORTWICK_TEST_HOOKS
  // A WebDriver session drives the main window as it is: the session's new browsing context
  // is the main window's view, page and all, not a window of its own.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(self->context_->version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context_->product_name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(major),
                                        static_cast<guint64>(minor), static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    if (self->windows_.empty()) return nullptr;
    return self->windows_.front()->view();
  }
#endif

  void create_window(const WindowConfig& config) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string bridge(ipc_bridge_js());
    const std::string allowed = origin_pattern(context_->app_origin);
    const char* allow_list[] = {allowed.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    GtkWidget* view_widget =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                "user-content-manager", content, "is-controlled-by-automation",
                                options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    auto* view = WEBKIT_WEB_VIEW(view_widget);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    keep_timers_of_hidden_page(settings);

    GtkWidget* window_widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(window_widget);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    gtk_widget_set_size_request(view_widget, config.min_width, config.min_height);
    if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    set_icon(window);
    gtk_container_add(GTK_CONTAINER(window), view_widget);

    auto shell_window = std::make_shared<GtkShellWindow>(config.label, window, view);
    windows_.push_back(shell_window);
    // The tag lives as long as the backend: signals of the window's parts may come in any
    // order while it goes away.
    tags_.push_back(std::make_unique<WindowTag>(WindowTag{this, config.label}));
    WindowTag* tag = tags_.back().get();
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), tag);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), tag);
    g_signal_connect(content, ("script-message-received::" + std::string(kMessageChannel)).c_str(),
                     G_CALLBACK(on_message), tag);
    webkit_user_content_manager_register_script_message_handler(content, kMessageChannel);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), tag);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), tag);

    webkit_web_view_load_uri(view, (context_->app_origin + "/" + config.url).c_str());
    gtk_widget_show(view_widget);
    if (config.visible) gtk_widget_show(window_widget);
  }

  // The window hidden to the tray still holds the connection: the keep-alive's timers keep
  // their periods there. The engine aligns the repeating timers of a hidden page to a second
  // past each period (15 s became 16 s); nothing of the page runs by the second while it is
  // hidden, so nothing is gained by the alignment.
  static void keep_timers_of_hidden_page(WebKitSettings* settings) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      if (std::string_view(webkit_feature_get_identifier(feature)) ==
          "HiddenPageDOMTimerThrottling") {
        webkit_settings_set_feature_enabled(settings, feature, FALSE);
      }
    }
    webkit_feature_list_unref(features);
#else
    (void)settings;
#endif
  }

  void set_icon(GtkWindow* window) {
    const Image& icon = context_->default_window_icon;
    if (icon.rgba.empty()) return;
    auto* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }

  struct WindowTag {
    GtkBackend* backend;
    std::string label;
  };

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* tag = static_cast<WindowTag*>(data);
    auto& hooks = tag->backend->hooks_;
    // TRUE keeps the window: the page has taken the close request over.
    return hooks.close_requested && hooks.close_requested(tag->label) ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* tag = static_cast<WindowTag*>(data);
    GtkBackend* self = tag->backend;
    std::erase_if(self->windows_, [&](const auto& window) {
      if (window->label() != tag->label) return false;
      window->forget();
      return true;
    });
    if (self->windows_.empty() && self->hooks_.last_window_closed)
      self->hooks_.last_window_closed();
  }

  // A page's call: {"id", "cmd", "args"} as JSON text. The caller's origin is that of the
  // document the view shows; the framework decides what it may run.
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* tag = static_cast<WindowTag*>(data);
    GtkBackend* self = tag->backend;
    auto window = self->find_window(tag->label);
    if (!window || !window->view()) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!jsc_value_is_string(value)) {
      base::log::warn(base::log::kTargetLib, "a page message that is no text (window " + tag->label + ")");
      return;
    }
    char* text = jsc_value_to_string(value);
    const std::string message(text);
    g_free(text);
    // Answers may come from any thread; each is handed to the page on the main loop.
    take_page_message(self->hooks_, message, tag->label,
                      origin_of(webkit_web_view_get_uri(window->view())),
                      [self](const std::string& label, const std::string& script) {
                        self->post([self, label, script] {
                          if (auto target = self->find_window(label)) target->run_script(script);
                        });
                      });
  }

  // The application origin is served; every other navigation of the window is refused, and
  // a link or a new window to another origin goes to the system browser within the opener's
  // scope. A dropped file is a navigation too, and is refused the same way.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string origin = origin_of(uri);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        origin == self->context_->app_origin) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    const bool user_link =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (uri && (user_link || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
      auto scope = self->context_->authority.facility_scopes.find("opener");
      if (scope != self->context_->authority.facility_scopes.end() &&
          url_in_scope(scope->second, uri)) {
        if (auto opened = self->open_url(with_lower_case_scheme(uri)); !opened) {
          base::log::warn(base::log::kTargetLib,
                          std::string("opening ") + uri + " failed: " + opened.error());
        }
      }
    }
    return TRUE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    const std::string origin = origin_of(webkit_uri_scheme_request_get_uri(request));
    if (origin != self->context_->app_origin) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto answer =
        serve_asset(*self->provider_, self->context_->content_security_policy, path ? path : "/");
    if (!answer) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, answer.error().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const gsize length = answer->body.size();
    auto* body = new std::string(std::move(answer->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), length, +[](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer->content_type.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                                self->context_->app_origin.c_str());
    if (answer->content_security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  answer->content_security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);

  // The page is gone with its process: its listeners too, so that the close button closes the
  // window until a page listens again. Without a new load the window would keep its last frame
  // and answer no click; only the shutdown at quit ends the process on purpose.
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* tag = static_cast<WindowTag*>(data);
    GtkBackend* self = tag->backend;
    if (self->quitting_) return;
    base::log::warn(base::log::kTargetLib, "the web view's process ended (reason " +
                                               std::to_string(static_cast<int>(reason)) +
                                               ", window " + tag->label +
                                               "); the page is loaded again");
    if (self->hooks_.page_loaded) self->hooks_.page_loaded(tag->label);
    webkit_web_view_reload(view);
  }

  GtkBackendOptions options_;
  BackendHooks hooks_;
  const Context* context_ = nullptr;
  std::optional<AssetProvider> provider_;
  WebKitWebContext* web_context_ = nullptr;
#ifdef NORTWICK_TEST_HOOKS
  std::future<TestServiceCertificate> test_service_;
#endif
  std::vector<std::shared_ptr<GtkShellWindow>> windows_;
  std::vector<std::unique_ptr<GtkShellTray>> trays_;
  std::vector<std::unique_ptr<WindowTag>> tags_;
  bool probed_ = false;
  bool quitting_ = false;

  friend class Probe;
};

#ifdef NORTWICK_SHELL_PROBE
// A test build's probe: once the application page has loaded, the script in the variable
// NORTWICK_SHELL_PROBE runs as the body of an async function in the page, and its result, the
// window's state and the tray's presence go out as one JSON line on standard output. With
// NORTWICK_SHELL_PROBE_SNAPSHOT, a PNG of the view is saved there first.
class Probe {
 public:
  static void start(GtkBackend* backend, WebKitWebView* view, const std::string& label) {
    if (backend->probed_) return;
    auto script = platform::get_env("NORTWICK_SHELL_PROBE");
    if (!script) return;
    backend->probed_ = true;
    auto* probe = new Probe();
    probe->backend = backend;
    probe->view = view;
    probe->label = label;
    webkit_web_view_call_async_javascript_function(view, script->c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_result, probe);
  }

 private:
  static void on_result(GObject* source, GAsyncResult* result, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (value) {
      char* json = jsc_value_to_json(value, 0);
      auto parsed = base::json::parse(json ? json : "null");
      probe->result = parsed ? *parsed : Value(nullptr);
      g_free(json);
      g_object_unref(value);
    } else {
      probe->result = Value(Object{{"error", Value(error ? error->message : "failed")}});
      g_clear_error(&error);
    }
    if (auto path = platform::get_env("NORTWICK_SHELL_PROBE_SNAPSHOT")) {
      webkit_web_view_get_snapshot(probe->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                   WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot, probe);
      return;
    }
    probe->finish(Value(nullptr));
  }

  static void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    GError* error = nullptr;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    Value snapshot(nullptr);
    if (surface) {
      auto path = platform::get_env("NORTWICK_SHELL_PROBE_SNAPSHOT");
      const auto status = cairo_surface_write_to_png(surface, path->c_str());
      snapshot =
          status == CAIRO_STATUS_SUCCESS ? Value(*path) : Value(cairo_status_to_string(status));
      cairo_surface_destroy(surface);
    } else {
      snapshot = Value(Object{{"error", Value(error ? error->message : "failed")}});
      g_clear_error(&error);
    }
    probe->finish(snapshot);
  }

  void finish(const Value& snapshot) {
    Object window_state;
    if (auto window = backend->find_window(label); window && window->gtk_window()) {
      GtkWindow* gtk = window->gtk_window();
      int width = 0, height = 0;
      gtk_window_get_size(gtk, &width, &height);
      window_state =
          Object{{"label", Value(label)},
                 {"title", Value(gtk_window_get_title(gtk))},
                 {"visible", Value(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(gtk))))},
                 {"width", Value(width)},
                 {"height", Value(height)}};
    }
    base::write_stdout_line(base::json::dump(Value(Object{{"probe", result},
                                                          {"window", Value(window_state)},
                                                          {"trays", Value(backend->trays_.size())},
                                                          {"snapshot", snapshot}})));
    delete this;
  }

  GtkBackend* backend = nullptr;
  WebKitWebView* view = nullptr;
  std::string label;
  Value result;
};
#endif

void GtkBackend::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    auto* tag = static_cast<WindowTag*>(data);
    if (tag->backend->hooks_.page_loaded) tag->backend->hooks_.page_loaded(tag->label);
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
#ifdef NORTWICK_SHELL_PROBE
  auto* tag = static_cast<WindowTag*>(data);
  if (origin_of(webkit_web_view_get_uri(view)) == tag->backend->context_->app_origin) {
    Probe::start(tag->backend, view, tag->label);
  }
#else
  (void)view;
  (void)data;
#endif
}

}  // namespace

std::unique_ptr<Backend> make_gtk_backend(GtkBackendOptions options) {
  // The engine marks a page's script heap with as many threads as the machine has cores, and
  // lets them end after 10 s idle: an idle window's keep-alive makes a collection every half
  // minute or so, and each one started that many threads again for a heap of a few MB. One
  // marker beside the collector's own thread does the same work for a third of the CPU. The web
  // processes inherit the setting from this environment; one the user set stays. Set here,
  // before the program has any other thread.
  g_setenv("JSC_numberOfGCMarkers", "1", FALSE);
  // The engine also watches the whole system's free memory from a thread of its own, reading
  // the kernel's memory files every few seconds for as long as the program runs, to tell its web
  // processes when memory runs short. Those few MB of one page are still held in check by each
  // web process's own watch (the web context's memory settings: its memory measured every two
  // minutes against its limits); the system-wide watch is off. One the user set stays.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  // The toolkit loads the system's GL driver while it opens the display, to pick GL-capable
  // visuals for its windows. Only the web view's DMA-BUF renderer draws with the toolkit's GL;
  // with that renderer turned off (the engine's own variable, any value but "0"), that load held
  // the web process's launch back by about 100 ms for nothing: the engine still loads the driver
  // for itself, but after the launch, while the web process starts. A GL setting the user made
  // stays.
  if (const auto renderer_off = platform::get_env("WEBKIT_DISABLE_DMABUF_RENDERER");
      renderer_off && *renderer_off != "0") {
    g_setenv("GDK_GL", "disable", FALSE);
  }
  return std::make_unique<GtkBackend>(options);
}

}  // namespace shell
