#pragma once
// A private machine for one test: its own home, data folder, stand-in root and resource
// folder (bin/ holds the guard), with the stand-ins of the system tools first on PATH.

#include <cstdint>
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
  std::filesystem::path guard_path() const {
    return resource_dir() / "bin" / "tidemark-proxy-guard";
  }
  std::filesystem::path lease_path() const { return app_data_dir() / "proxy-owner.json"; }

  // The stand-in store of the per-connection proxy options.
  void set_proxy_store(std::uint32_t flags, const std::string& server,
                       const std::string& bypass) const;
  // {"flags","proxy_server","proxy_bypass"}; the system default when nothing was written.
  std::string proxy_store() const;
  std::filesystem::path config_home() const { return root_ / "config"; }

  // The environment a program of ours needs to run inside this sandbox.
  std::map<std::string, std::optional<std::string>> environment() const;
  // Puts environment() into this process's own environment, for tests that run client code
  // in-process.
  void apply_environment() const;
  // Adds to (or, with nothing, removes from) the environment of the programs started here.
  void set_env(const std::string& name, std::optional<std::string> value);

  // Puts the fake core at <resource>/bin/xray, where <resource> is `resource_name` under the
  // root, and makes programs of this sandbox use that resource folder. The core is a real file
  // there (not a symbolic link), so its processes show that path as their program. Answers
  // the core's path.
  std::filesystem::path install_fake_core(const std::string& resource_name = "resource");
  // The resource folder of the programs started here: "resource" under the root, or the one
  // chosen by install_fake_core(). Its bin/ holds the guard.
  const std::filesystem::path& resource_dir() const { return resource_dir_; }

  // Puts a folder of this sandbox's own (tools_dir(), holding "powershell") first on PATH of
  // programs of this sandbox; the build's stand-ins (fake_tools_dir()) are on PATH anyway.
  void install_fake_tools();
  std::filesystem::path tools_dir() const { return root_ / "tools"; }

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> extra_env_;
  std::filesystem::path resource_dir_;
  bool fake_tools_ = false;
};

// Where the build put the guard and the folder of the system-tool stand-ins.
std::filesystem::path built_guard_program();
std::filesystem::path fake_tools_dir();
std::filesystem::path lock_holder_program();

// Places a copy of the fake core at `path` (a hard link when the file system allows), with
// copies of its routing data files beside it.
void place_fake_core(const std::filesystem::path& path);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace testing_support
