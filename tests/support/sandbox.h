#pragma once
// A private machine for one test: its own home, data folder and stand-in root.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace testing_support {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_home() const { return root_ / "data"; }
  std::filesystem::path app_data_dir() const { return data_home() / "com.tidemark.desktop"; }
  std::filesystem::path log_dir() const { return app_data_dir() / "logs"; }
  std::filesystem::path host_root() const { return root_ / "host"; }

  // The environment a program of ours needs to run inside this sandbox.
  std::map<std::string, std::optional<std::string>> environment() const;

  // Puts the fake core at <resource>/bin/xray, where <resource> is `resource_name` under the
  // root, and makes programs of this sandbox use that resource folder. The core is a real file
  // there (not a symbolic link), so its processes show that path as their program. Answers
  // the core's path.
  std::filesystem::path install_fake_core(const std::string& resource_name = "resource");
  // The resource folder chosen by install_fake_core(); empty before.
  const std::filesystem::path& resource_dir() const { return resource_dir_; }

  // Puts the fake system tools ("powershell") first on PATH of programs of this sandbox.
  void install_fake_tools();
  std::filesystem::path tools_dir() const { return root_ / "tools"; }

 private:
  std::filesystem::path root_;
  std::filesystem::path resource_dir_;
  bool fake_tools_ = false;
};

// Places a copy of the fake core at `path` (a hard link when the file system allows).
void place_fake_core(const std::filesystem::path& path);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace testing_support
