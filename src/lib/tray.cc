/*
 * Builds the tray icon with its menu and turns clicks into window actions, an orderly quit or
 * events. The builder registers the item handles in the application's state, and update_tray_items
 * later changes the texts through such handles. Toggling the connection and choosing a node are
 * only announced as events; the work is left to whoever listens.
 */
#include "src/lib/tray.h"

#include <cstdio>
#include <cstdlib>

#include "app_config/app_config.h"
#include "app_config/icons.h"
#include "src/lib/exit_cleanup.h"

namespace nortwick {
namespace {

void show_restore_focus(shell::Window& window) {
  (void)window.show();
  (void)window.unminimize();
  (void)window.set_focus();
}

// The ids must match those in the item table of build_tray; an id without a branch, such as
// "tray-status", does nothing.
void on_tray_menu_event(shell::App& app, std::string_view id) {
  if (id == "show") {
    show_main_window(app);
  } else if (id == "quit") {
    mark_quitting();
    // Runs before app.exit, so the disconnect is not left to an application already ending.
    exit_cleanup();
    app.exit(0);
  } else if (id == "tray-nodes") {
    show_main_window(app);
    (void)app.emit(kEventOpenNodeSelector, shell::Value(nullptr));
  } else if (id == "tray-toggle") {
    (void)app.emit(kEventToggleConnection, shell::Value(nullptr));
  }
}

void on_tray_icon_event(const std::shared_ptr<shell::Window>& window,
                        const shell::TrayIconEvent& event) {
  using Event = shell::TrayIconEvent;
  // Reacts to the release of the left button alone, so that press and release do not both raise
  // the window.
  if (event.kind != Event::Kind::Click || event.button != Event::Button::Left ||
      event.state != Event::ButtonState::Up) {
    return;
  }
  if (window) show_restore_focus(*window);
}

}  // namespace

base::Status build_tray(shell::App& app, std::shared_ptr<shell::Window> main_window) {
  struct ItemDefinition {
    const char* id;
    const char* text;
    bool enabled;
  };
  // The order counts: the handles are used by index in the menu and in TrayMenuItems below, so a
  // moved row means changing both.
  static constexpr ItemDefinition kItems[] = {
      {"tray-status", "未连接", false},  {"tray-toggle", "连接", true},
      {"tray-nodes", "选择节点…", true}, {"show", "显示主窗口", true},
      {"quit", "退出 Tidemark", true},
  };
  std::shared_ptr<shell::MenuItem> handles[5];
  for (std::size_t i = 0; i < 5; ++i) {
    auto item = app.create_menu_item(kItems[i].id, kItems[i].text, kItems[i].enabled);
    if (!item) return base::fail(item.error());
    handles[i] = std::move(*item);
  }

  shell::TrayDefinition tray;
  // The null entries hold no item and split the five into groups of one, two and two.
  tray.menu = {handles[0], nullptr, handles[1], handles[2], nullptr, handles[3], handles[4]};

  app.state().manage(std::make_shared<TrayMenuItems>(
      TrayMenuItems{handles[0], handles[1], handles[2], handles[3], handles[4]}));

  auto icon = shell::decode_png(app_config::tray_icon_png());
  if (!icon) {
    std::fprintf(stderr, "%s: %s\n", std::string(kTrayIconLoadFailed).c_str(),
                 icon.error().c_str());
    // std::_Exit runs no exit handlers and need not flush streams, so pending output is written by
    // hand first.
    std::fflush(stdout);
    std::_Exit(101);
  }
  tray.icon = std::move(*icon);
  tray.tooltip = std::string(app_config::kProductName);
  tray.menu_on_left_click = true;
  // Captures the application by reference, so it must outlive the tray.
  tray.on_menu_event = [&app](std::string_view id) { on_tray_menu_event(app, id); };
  // Shares ownership, so the window object lasts as long as this handler; a null window is
  // tolerated when the click arrives.
  tray.on_icon_event = [window = std::move(main_window)](const shell::TrayIconEvent& event) {
    on_tray_icon_event(window, event);
  };

  auto created = app.create_tray(std::move(tray));
  if (!created) return base::fail(created.error());
  return base::ok();  // the handle is dropped; the icon stays until the program ends
}

void show_main_window(shell::App& app) {
  if (auto window = app.window("main")) show_restore_focus(*window);
}

base::Status update_tray_items(const TrayMenuItems& items, const TrayTexts& texts) {
  // Points at the handles and texts instead of copying them. The handles must not be null, as the
  // loop calls through them unchecked.
  const std::pair<const std::shared_ptr<shell::MenuItem>*, const std::string*> steps[] = {
      {&items.status, &texts.status}, {&items.toggle, &texts.toggle}, {&items.nodes, &texts.nodes},
      {&items.show, &texts.show},     {&items.quit, &texts.quit},
  };
  for (const auto& [item, text] : steps) {
    // Nothing is rolled back: a failure at the third item leaves the first two with their new
    // texts.
    if (auto changed = (*item)->set_text(*text); !changed) return changed;
  }
  return base::ok();
}

}  // namespace nortwick
