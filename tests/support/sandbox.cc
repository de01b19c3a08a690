#include "tests/support/sandbox.h"

#include <fstream>
#include <iterator>
#include <random>

namespace testing_support {

Sandbox::Sandbox() {
  std::random_device random;
  root_ = std::filesystem::temp_directory_path() /
          ("nortwick-test-" + std::to_string(random()) + std::to_string(random()));
  std::filesystem::create_directories(root_ / "home");
  std::filesystem::create_directories(host_root());
}

Sandbox::~Sandbox() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::map<std::string, std::optional<std::string>> Sandbox::environment() const {
  std::map<std::string, std::optional<std::string>> environment = extra_env_;
  environment["HOME"] = (root_ / "home").string();
  environment["XDG_DATA_HOME"] = data_home().string();
  environment["NORTWICK_HOST_ROOT"] = host_root().string();
  return environment;
}

void Sandbox::set_env(const std::string& name, std::optional<std::string> value) {
  extra_env_[name] = std::move(value);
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
