#pragma once
// The application context that the build generates: configuration, package information and
// the windows to create. A backend builds the application from it.

#include <string>
#include <vector>

#include "shell/app.h"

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
  std::vector<WindowConfig> windows;
  Image default_window_icon;
};

}  // namespace shell
