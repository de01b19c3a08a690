#pragma once

#include "shell/assets.h"

namespace app_config {

// The built web interface, embedded by the build (cmake/embed_assets.mjs).
const shell::AssetRecord& embedded_assets();

}  // namespace app_config
