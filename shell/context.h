#pragma once
// The application context that the build generates: configuration, package information, the
// windows to create, the application origin with its assets and policy, and the permission
// authority. A backend builds the application from it.

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/permissions.h"

namespace shell {

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  bool visible = true;
};

struct Context {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::string description;
  std::vector<WindowConfig> windows;
  Image default_window_icon;

  // The application's own origin: "SCHEME://localhost", served from `assets`.
  std::string app_scheme;
  std::string app_origin;
  std::string content_security_policy;
  const AssetRecord* assets = nullptr;
  // A development build: the web view keeps its own context menu, keys and tools.
  bool development = false;

  Authority authority;
  // Facility name -> its settings object.
  std::map<std::string, base::json::Value, std::less<>> facility_settings;
  // Store file name -> the keys whose values are kept protected for the current user.
  std::map<std::string, std::vector<std::string>, std::less<>> protected_store_keys;
};

}  // namespace shell
