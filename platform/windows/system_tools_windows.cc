#include "platform/system_tools.h"

#include "base/text.h"
#include "platform/system_info.h"

namespace platform {

std::filesystem::path system_tool_path(std::string_view name) {
  return system_tool(name);
}

std::string executable_file_name(std::string_view stem) {
  return executable_name(stem);
}

std::string tool_path_text(const std::filesystem::path& path) {
  std::string text = base::path_text_lossy(std::filesystem::path(path).make_preferred());
  if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
  if (text.starts_with("\\\\?\\")) return text.substr(4);
  return text;
}

}  // namespace platform
