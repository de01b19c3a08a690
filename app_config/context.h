#pragma once

#include "shell/assets.h"
#include "shell/context.h"

namespace app_config {

// The application context the build generates: configuration, package information, the
// window "main", the default window icon, the application origin with the embedded `assets`,
// the permission authority and the facility settings.
shell::Context generate_app_context(const shell::AssetRecord& assets);

}  // namespace app_config
