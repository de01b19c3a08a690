// The log-on entry is an XDG autostart desktop entry of the current user.
#include <system_error>

#include "platform/env.h"
#include "platform/files.h"
#include "shell/autostart.h"

namespace shell {
namespace {

base::Result<std::filesystem::path> entry_path(const std::string& name) {
  std::filesystem::path config;
  if (auto xdg = platform::get_env("XDG_CONFIG_HOME");
      xdg && !xdg->empty() && xdg->front() == '/') {
    config = *xdg;
  } else if (auto home = platform::get_env("HOME"); home && !home->empty()) {
    config = std::filesystem::path(*home) / ".config";
  } else {
    return base::fail("the home folder is not known");
  }
  return config / "autostart" / (name + ".desktop");
}

// One argument of an Exec line: quoted, with the characters that the desktop entry format
// reserves escaped, so a program path with blanks or quotes stays one argument.
std::string exec_quote(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    if (c == '%') {
      out += "%%";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

base::Result<bool> Autostart::is_enabled() const {
  auto path = entry_path(name_);
  if (!path) return base::fail(path.error());
  std::error_code ec;
  const bool exists = std::filesystem::exists(*path, ec);
  if (ec) return base::fail(ec.message());
  return exists;
}

base::Status Autostart::enable() const {
  auto path = entry_path(name_);
  if (!path) return base::fail(path.error());
  auto program = platform::current_executable();
  if (!program) return base::fail(program.error());
  std::string exec = exec_quote(program->string());
  for (const auto& arg : args_) exec += " " + exec_quote(arg);
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=" +
      name_ +
      "\n"
      "Exec=" +
      exec +
      "\n"
      "Terminal=false\n"
      "StartupNotify=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return base::fail(ec.message());
  return platform::write_private_file_atomic(*path, entry);
}

base::Status Autostart::disable() const {
  auto path = entry_path(name_);
  if (!path) return base::fail(path.error());
  return platform::remove_file_if_exists(*path);
}

}  // namespace shell
