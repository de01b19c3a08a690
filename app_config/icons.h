#pragma once

#include <string_view>

namespace app_config {

// The 32 x 32 RGBA PNG shown in the tray and as the window icon.
std::string_view tray_icon_png();
std::string_view window_icon_png();

}  // namespace app_config
