#pragma once

#include "shell/context.h"

namespace app_config {

// The embedded assets of the web interface and their content-security-policy hashes.
struct AssetRecord {};

// The application context the build generates: configuration, package information, the
// window "main" and the default window icon.
shell::Context generate_app_context(const AssetRecord& assets);

}  // namespace app_config
