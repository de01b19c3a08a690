#include "tests/support/sandbox.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace testing_support {

Sandbox::Sandbox() {
  std::random_device random;
  // The folder is ours alone: named after this process and created afresh, never shared with
  // a test running beside us.
  do {
    root_ = std::filesystem::temp_directory_path() /
            ("nortwick-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
  } while (!std::filesystem::create_directory(root_));
  std::filesystem::create_directories(root_ / "home");
  std::filesystem::create_directories(host_root());
}

Sandbox::~Sandbox() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::map<std::string, std::optional<std::string>> Sandbox::environment() const {
  std::map<std::string, std::optional<std::string>> env = {
      {"HOME", (root_ / "home").string()},
      {"XDG_DATA_HOME", data_home().string()},
      {"NORTWICK_HOST_ROOT", host_root().string()},
  };
  if (!resource_dir_.empty()) env["NORTWICK_RESOURCE_DIR"] = resource_dir_.string();
  if (fake_tools_) {
    const char* path = std::getenv("PATH");
    env["PATH"] = tools_dir().string() + (path ? ":" + std::string(path) : std::string());
  }
  return env;
}

void place_fake_core(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::error_code error;
  std::filesystem::create_hard_link(NORTWICK_FAKE_XRAY_PATH, path, error);
  if (error) std::filesystem::copy_file(NORTWICK_FAKE_XRAY_PATH, path);
}

std::filesystem::path Sandbox::install_fake_core(const std::string& resource_name) {
  resource_dir_ = root_ / resource_name;
  const std::filesystem::path core = resource_dir_ / "bin" / "xray";
  place_fake_core(core);
  return core;
}

void Sandbox::install_fake_tools() {
  std::filesystem::create_directories(tools_dir());
  std::filesystem::create_symlink(NORTWICK_FAKE_POWERSHELL_PATH, tools_dir() / "powershell");
  fake_tools_ = true;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace testing_support
