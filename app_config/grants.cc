/*
 * Turns one table of facilities and their commands into the permission data for the main window.
 * The table is flattened into full key strings, and the authority then gives each key the same
 * entry, so a command missing from the table gets no grant here. The table and the key list are
 * function-local statics, built on first use and shared by later callers, whereas each call for
 * the authority builds a fresh one.
 */
#include "app_config/grants.h"

#include <string>

#include "app_config/app_config.h"

namespace app_config {
namespace {

struct FacilityGrants {
  std::string_view facility;
  std::vector<std::string_view> commands;
};

const std::vector<FacilityGrants>& facility_grants() {
  static const std::vector<FacilityGrants> grants = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
        "shell_version"}},
      {"autostart", {"disable", "enable", "is_enabled"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"store",
       {"clear", "damaged", "delete", "entries", "get", "get_store", "has", "keys", "length", "load",
        "reload", "reset", "save", "set", "values"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "theme",
        "title"}},
  };
  return grants;
}

}  // namespace

// Keys come in table order and without a check for repeats: a command listed twice would give two
// equal keys, and so two entries in the authority.
const std::vector<std::string_view>& granted_keys() {
  static const std::vector<std::string_view> keys = [] {
    static std::vector<std::string> storage;
    for (const auto& facility : facility_grants()) {
      for (auto command : facility.commands) {
        // The facility process and its command restart give "plugin:process|restart".
        storage.push_back(std::string(shell::kPluginPrefix) + std::string(facility.facility) + "|" +
                          std::string(command));
      }
    }
    // The views are taken only once storage has stopped growing. Taken inside the loop they could
    // dangle, because a growing vector moves its strings and a short string may keep its
    // characters inside the object. Storage is static so that the characters outlive this lambda.
    return std::vector<std::string_view>(storage.begin(), storage.end());
  }();
  return keys;
}

shell::Authority permission_authority() {
  // The label comes from the same constant that names the window in the context, so the two cannot
  // drift apart.
  const shell::GrantEntry entry{
      .local = true, .windows = {std::string(kMainWindow.label)}, .webviews = {}};
  shell::Authority authority;
  for (auto key : granted_keys()) authority.grants[std::string(key)].push_back(entry);
  // The opener's URL permission comes twice, once from its default set and once on its own.
  authority.grants["plugin:opener|open_url"].push_back(entry);

  shell::Scope opener;
  for (auto pattern : kOpenerUrlScope) {
    // Each pattern becomes an object with one member, such as {"url": "mailto:*"}. The finished
    // scope is filed under the facility's name, not under a command key.
    opener.allow.push_back(
        base::json::Value(base::json::Object{{"url", base::json::Value(pattern)}}));
  }
  authority.facility_scopes["opener"] = std::move(opener);
  return authority;
}

}  // namespace app_config
