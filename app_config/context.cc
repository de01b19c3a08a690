/*
 * Gathers the compile-time constants, the permission grants and the built-in icon into one
 * shell::Context that the caller receives by value. The constants are string views, so they are
 * copied into owned strings, while the assets are only pointed at. A window icon that does not
 * decode ends the process, so a context that is returned has its icon.
 */
#include "app_config/context.h"

#include <cstdio>
#include <cstdlib>

#include "app_config/app_config.h"
#include "app_config/grants.h"
#include "app_config/icons.h"

namespace app_config {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

// Files the settings under each facility's name as JSON objects. The updater's endpoints value is
// an array even though it holds one URL, and that URL keeps its double-brace placeholders
// unfilled.
void add_facility_settings(shell::Context& context) {
  context.facility_settings["shell"] = Value(Object{{"open", Value(kShellOpenEnabled)}});
  context.facility_settings["updater"] = Value(Object{
      {"endpoints", Value(Array{Value(kUpdaterEndpoint)})},
      {"pubkey", Value(kUpdaterPubkey)},
      {"windows", Value(Object{{"installMode", Value(kUpdaterWindowsInstallMode)}})},
  });
}

}  // namespace

shell::Context generate_app_context(const shell::AssetRecord& assets) {
  shell::Context context;
  context.identifier = std::string(kIdentifier);
  context.product_name = std::string(kProductName);
  context.version = std::string(kVersion);
  context.description = std::string(kPackageDescription);
  context.app_scheme = std::string(kAppScheme);
  context.app_origin = std::string(kDevelopmentBuild ? kDevServerOrigin : kAppOrigin);
  context.content_security_policy = std::string(kContentSecurityPolicy);
  context.development = kDevelopmentBuild;
  // Only the address is kept, so the record must outlive the context.
  context.assets = &assets;
  context.authority = permission_authority();
  add_facility_settings(context);
  auto& protected_keys = context.protected_store_keys[std::string(kAuthStoreFile)];
  for (auto key : kAuthStoreProtectedKeys) protected_keys.emplace_back(key);
  context.windows.push_back(shell::WindowConfig{
      .label = std::string(kMainWindow.label),
      .url = std::string(kMainWindow.url),
      .title = std::string(kMainWindow.title),
      .width = kMainWindow.width,
      .height = kMainWindow.height,
      .min_width = kMainWindow.min_width,
      .min_height = kMainWindow.min_height,
      .center = kMainWindow.center,
      .visible = kMainWindow.visible,
  });
  auto icon = shell::decode_png(window_icon_png());
  if (!icon) {
    // The icon is built in; failing to decode it is a broken build, not a runtime condition.
    std::fprintf(stderr, "creating the application context failed: window icon: %s\n",
                 icon.error().c_str());
    // Ends the process at once with status 101, running no destructors and no atexit handlers.
    std::_Exit(101);
  }
  context.default_window_icon = std::move(*icon);
  return context;
}

}  // namespace app_config
