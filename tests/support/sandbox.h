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
  // Adds to (or, with nothing, removes from) the environment of the programs started here.
  void set_env(const std::string& name, std::optional<std::string> value);

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> extra_env_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace testing_support
