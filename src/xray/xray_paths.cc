/*
 * Turns the application's folders into the core program's path, which must already exist, and the
 * configuration folder, which is created on demand.
 */
#include "src/xray/xray_paths.h"

#include <system_error>

#include "platform/files.h"
#include "platform/system_tools.h"
#include "src/xray/xray_text.h"

namespace xray {

base::Result<std::filesystem::path> xray_exe_path(const shell::Paths& paths) {
  auto resources = paths.resource_dir();
  if (!resources) return base::fail("获取资源目录失败: " + resources.error());
  const std::filesystem::path exe =
      *resources / kCoreBinFolder / platform::executable_file_name(kCoreProgramStem);
  std::error_code error;
  const auto status = std::filesystem::status(exe, error);
  // The error_code overload of status does not throw, and a path that cannot be examined is
  // reported as missing too. Any existing entry passes, even a folder.
  if (error || !std::filesystem::exists(status)) {
    return base::fail("xray-core 不存在: " + path_text(exe));
  }
  return exe;
}

base::Result<std::filesystem::path> xray_config_dir(const shell::Paths& paths) {
  auto dir = paths.app_data_dir();
  if (!dir) return base::fail("获取配置目录失败: " + dir.error());
  if (auto created = platform::create_private_dirs(*dir); !created) {
    return base::fail("创建配置目录失败: " + created.error());
  }
  return *dir;
}

}  // namespace xray
