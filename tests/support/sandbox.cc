/*
 * Builds a temporary folder tree for one test and describes it to programs through environment
 * variables. The constructor lays out the folders and links the guard into the resource folder;
 * the install functions add fake programs and change what environment() reports. Since that map is
 * computed at each call, a program sees only the settings made before it was started. The
 * destructor removes the whole tree, so started programs should have ended by then.
 */
#include "tests/support/sandbox.h"

#include "base/json.h"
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
    // create_directory() returns false for a folder that already exists, so a name collision leads
    // to another random number instead of a shared folder.
    root_ = std::filesystem::temp_directory_path() /
            ("nortwick-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
  } while (!std::filesystem::create_directory(root_));
  std::filesystem::create_directories(root_ / "home");
  std::filesystem::create_directories(host_root());
  // Must be set before guard_path() is used, since that path is derived from it.
  resource_dir_ = root_ / "resource";
  std::filesystem::create_directories(guard_path().parent_path());
  std::filesystem::create_symlink(built_guard_program(), guard_path());
}

Sandbox::~Sandbox() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::map<std::string, std::optional<std::string>> Sandbox::environment() const {
  const char* path = std::getenv("PATH");
  const std::string system_path = path != nullptr ? path : "/usr/bin:/bin";
  // The extras go in first and the fixed entries overwrite them, so set_env() cannot change HOME,
  // PATH or the other names set below.
  std::map<std::string, std::optional<std::string>> environment = extra_env_;
  environment["HOME"] = (root_ / "home").string();
  environment["XDG_DATA_HOME"] = data_home().string();
  environment["XDG_CONFIG_HOME"] = config_home().string();
  environment["NORTWICK_HOST_ROOT"] = host_root().string();
  // No session bus: keys stay in the sandbox, never in the desktop's keyring.
  environment["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  environment["NORTWICK_RESOURCE_DIR"] = resource_dir().string();
  const std::string own_tools = fake_tools_ ? tools_dir().string() + ":" : std::string();
  environment["PATH"] = own_tools + fake_tools_dir().string() + ":" + system_path;
  return environment;
}

// This changes the whole test process, and nothing here restores the old values when the sandbox
// goes away.
void Sandbox::apply_environment() const {
  for (const auto& [name, value] : environment()) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void Sandbox::set_env(const std::string& name, std::optional<std::string> value) {
  // An empty optional is stored, not erased: it tells the start of a program to leave the variable
  // out.
  extra_env_[name] = std::move(value);
}

void Sandbox::set_proxy_store(std::uint32_t flags, const std::string& server,
                              const std::string& bypass) const {
  const base::json::Value record(base::json::Object{{"flags", base::json::Value(flags)},
                                                    {"proxy_server", base::json::Value(server)},
                                                    {"proxy_bypass", base::json::Value(bypass)}});
  write_file(host_root() / "inet" / "per-connection-proxy.json", base::json::dump(record));
}

std::string Sandbox::proxy_store() const {
  const auto path = host_root() / "inet" / "per-connection-proxy.json";
  if (!std::filesystem::exists(path)) {
    return R"({"flags":1,"proxy_server":"","proxy_bypass":""})";
  }
  return read_file(path);
}

std::filesystem::path built_guard_program() {
  return NORTWICK_GUARD_PATH;
}

std::filesystem::path lock_holder_program() {
  return NORTWICK_LOCK_HOLDER_PATH;
}

std::filesystem::path fake_tools_dir() {
  return NORTWICK_FAKE_TOOLS_DIR;
}

void place_fake_core(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  // A hard link can fail, for instance across file systems, and then a copy is made. A linked core
  // shares its contents with the built file, so it must not be written to. Placing a core where
  // one already exists throws, because copy_file() does not overwrite here.
  std::error_code error;
  std::filesystem::create_hard_link(NORTWICK_FAKE_XRAY_PATH, path, error);
  if (error) std::filesystem::copy_file(NORTWICK_FAKE_XRAY_PATH, path);
  // The routing data files go beside it, as copies: a test may take them away or change them.
  const std::filesystem::path built = std::filesystem::path(NORTWICK_FAKE_XRAY_PATH).parent_path();
  for (const char* file : {"geoip.dat", "geosite.dat"}) {
    std::filesystem::copy_file(built / file, path.parent_path() / file,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

std::filesystem::path Sandbox::install_fake_core(const std::string& resource_name) {
  resource_dir_ = root_ / resource_name;
  const std::filesystem::path core = resource_dir_ / "bin" / "xray";
  place_fake_core(core);
  // The default folder got its guard link from the constructor; a folder of another name needs its
  // own. place_fake_core() has already created bin/ by now.
  if (!std::filesystem::exists(guard_path())) {
    std::filesystem::create_symlink(built_guard_program(), guard_path());
  }
  return core;
}

void Sandbox::install_fake_tools() {
  std::filesystem::create_directories(tools_dir());
  // Throws if the link already exists, so call this once per sandbox.
  std::filesystem::create_symlink(NORTWICK_FAKE_POWERSHELL_PATH, tools_dir() / "powershell");
  fake_tools_ = true;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  // Earlier contents are replaced, and binary mode keeps the bytes unchanged.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace testing_support
