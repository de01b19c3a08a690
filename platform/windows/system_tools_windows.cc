/*
 * Builds full paths and file names for executables, and turns paths into plain text without the
 * extended-length prefix.
 */
#include "platform/system_tools.h"

#include <windows.h>

#include "base/text.h"
#include "platform/windows/wide.h"

namespace platform {

// The system's own tools by their full path in the system folder, never through PATH.
std::filesystem::path system_tool_path(std::string_view name) {
  std::wstring folder(MAX_PATH, L'\0');
  const UINT length = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  // Zero means failure, and a length not below the buffer size means it didn't fit; both leave the
  // folder empty and lead to the fallback.
  folder.resize(length < folder.size() ? length : 0);
  if (folder.empty()) folder = L"C:\\Windows\\System32";
  const std::filesystem::path root(folder);
  if (name == "powershell") return root / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
  return root / (windows::to_wide(name) + L".exe");
}

std::string executable_file_name(std::string_view stem) {
  return std::string(stem) + ".exe";
}

std::string tool_path_text(const std::filesystem::path& path) {
  std::string text = base::path_text_lossy(std::filesystem::path(path).make_preferred());
  // Tested before the shorter prefix, which it contains: `\\?\UNC\srv\share` becomes
  // `\\srv\share`.
  if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
  if (text.starts_with("\\\\?\\")) return text.substr(4);
  return text;
}

}  // namespace platform
