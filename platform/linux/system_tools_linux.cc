/*
 * On Linux a tool is named by its bare name, without a directory, and an executable carries no
 * suffix.
 */
#include "platform/system_tools.h"

#include "base/text.h"

namespace platform {

std::filesystem::path system_tool_path(std::string_view name) {
  return std::filesystem::path(std::string(name));
}

std::string executable_file_name(std::string_view stem) {
  return std::string(stem);
}

std::string tool_path_text(const std::filesystem::path& path) {
  return base::utf8_lossy(path.native());
}

}  // namespace platform
