#pragma once
// The tray icon with its five-item menu.

#include <memory>
#include <string>

#include "base/result.h"
#include "shell/app.h"

namespace nortwick {

inline constexpr std::string_view kEventToggleConnection = "tray://toggle-connection";
inline constexpr std::string_view kEventOpenNodeSelector = "tray://open-node-selector";
inline constexpr std::string_view kTrayIconLoadFailed = "托盘图标加载失败";

// The five item handles, in menu order of the texts that update_tray sends.
struct TrayMenuItems {
  std::shared_ptr<shell::MenuItem> status;
  std::shared_ptr<shell::MenuItem> toggle;
  std::shared_ptr<shell::MenuItem> nodes;
  std::shared_ptr<shell::MenuItem> show;
  std::shared_ptr<shell::MenuItem> quit;
};

struct TrayTexts {
  std::string status;
  std::string toggle;
  std::string nodes;
  std::string show;
  std::string quit;
};

// Builds the menu, registers TrayMenuItems and shows the icon. An icon image that cannot be
// decoded ends the program.
base::Status build_tray(shell::App& app, std::shared_ptr<shell::Window> main_window);

// Shows, restores and focuses the window "main" when it exists; every failure is ignored.
void show_main_window(shell::App& app);

// Sets the five texts in order; the first failure stops and is answered as text.
base::Status update_tray_items(const TrayMenuItems& items, const TrayTexts& texts);

}  // namespace nortwick
