#pragma once
// The application's build-time configuration: identity, package information and the one
// window. Code and tests read the same values from here.

#include <string_view>

namespace app_config {

inline constexpr std::string_view kIdentifier = "com.tidemark.desktop";
inline constexpr std::string_view kProductName = "Tidemark";
inline constexpr std::string_view kVersion = "1.0.13";

struct WindowDefinition {
  std::string_view label;
  std::string_view url;
  std::string_view title;
  int width;
  int height;
  int min_width;
  int min_height;
  bool center;
  bool visible;
};

inline constexpr WindowDefinition kMainWindow{
    .label = "main",
    .url = "index.html",
    .title = "Tidemark",
    .width = 900,
    .height = 700,
    .min_width = 800,
    .min_height = 600,
    .center = true,
    .visible = true,
};

// The launch arguments of the log-on autostart entry.
inline constexpr std::string_view kAutostartArgument = "--minimized";

}  // namespace app_config
