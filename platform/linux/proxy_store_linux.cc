// The per-connection proxy options live in one JSON file under the stand-in root, shared by
// every program of the user that sees the same root:
//
//   <root>/inet/per-connection-proxy.json   {"flags":N,"proxy_server":"...","proxy_bypass":"..."}
//
// The dial-up and VPN entries, each with options of its own, in one object keyed by the
// entry's name, in the phone book's order:
//
//   <root>/inet/dial-up-connections.json    {"NAME":{"flags":N,"proxy_server":...},...}
//
// A missing file is the system's default: direct, both texts empty; no dial-up entries. An
// entry that is not in the phone book cannot be read or set (ERROR_CANNOT_FIND_PHONEBOOK_ENTRY
// stands as ENOENT). Knobs for tests, files in <root>/inet whose content is an error number
// (empty: EIO):
//   fail-query, fail-set, fail-settings-changed, fail-refresh, fail-list  the call fails with
//   that error (fail-list: the listing of the dial-up entries);
//   pinned  a policy pins the settings: a set succeeds and changes nothing.
#include <cerrno>
#include <charconv>
#include <string>

#include "base/json.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/proxy_store.h"

namespace platform {
namespace {

base::Result<std::filesystem::path> inet_dir() {
  auto root = host_root();
  if (!root) return base::fail(root.error());
  return *root / "inet";
}

// The injected error of knob `name`, when its file exists.
std::optional<std::string> injected(const std::filesystem::path& dir, const char* name) {
  auto content = read_file_if_exists(dir / name);
  if (!content || !*content) return std::nullopt;
  int code = EIO;
  const std::string& text = **content;
  std::from_chars(text.data(), text.data() + text.size(), code);
  return os_error_text(code);
}

base::Status notify(const char* knob) {
  auto dir = inet_dir();
  if (!dir) return base::fail(dir.error());
  if (auto error = injected(*dir, knob)) return base::fail(*error);
  return base::ok();
}

PerConnectionProxy options_of(const base::json::Value& value) {
  PerConnectionProxy options;
  if (const auto* flags = value.find("flags"); flags && flags->as_u64()) {
    options.flags = static_cast<std::uint32_t>(*flags->as_u64());
  }
  if (const auto* server = value.find("proxy_server")) options.proxy_server = server->as_string();
  if (const auto* bypass = value.find("proxy_bypass")) options.proxy_bypass = bypass->as_string();
  return options;
}

base::json::Value record_of(const PerConnectionProxy& options) {
  return base::json::Value(base::json::Object{
      {"flags", base::json::Value(options.flags)},
      {"proxy_server", base::json::Value(options.proxy_server)},
      {"proxy_bypass", base::json::Value(options.proxy_bypass)},
  });
}

// The dial-up entries' file as an object; an empty one when there is none.
base::Result<base::json::Value> dial_up_book(const std::filesystem::path& dir) {
  auto content = read_file_if_exists(dir / "dial-up-connections.json");
  if (!content) return base::fail(content.error());
  if (!*content) return base::json::Value(base::json::Object{});
  auto value = base::json::parse(**content);
  if (!value || !value->is_object()) return base::fail(os_error_text(EIO));
  return *value;
}

}  // namespace

base::Result<PerConnectionProxy> query_per_connection_proxy(std::string_view connection) {
  auto dir = inet_dir();
  if (!dir) return base::fail(dir.error());
  if (auto error = injected(*dir, "fail-query")) return base::fail(*error);
  if (!connection.empty()) {
    auto book = dial_up_book(*dir);
    if (!book) return base::fail(book.error());
    const auto* entry = book->find(connection);
    if (entry == nullptr || !entry->is_object()) return base::fail(os_error_text(ENOENT));
    return options_of(*entry);
  }
  auto content = read_file_if_exists(*dir / "per-connection-proxy.json");
  if (!content) return base::fail(content.error());
  if (!*content) return PerConnectionProxy{};
  auto value = base::json::parse(**content);
  if (!value || !value->is_object()) return base::fail(os_error_text(EIO));
  return options_of(*value);
}

base::Status set_per_connection_proxy(const PerConnectionProxy& options,
                                      std::string_view connection) {
  auto dir = inet_dir();
  if (!dir) return base::fail(dir.error());
  if (auto error = injected(*dir, "fail-set")) return base::fail(*error);
  if (auto pinned = read_file_if_exists(*dir / "pinned"); pinned && *pinned) return base::ok();
  if (auto made = host_root_folder("inet"); !made) return base::fail(made.error());
  if (!connection.empty()) {
    auto book = dial_up_book(*dir);
    if (!book) return base::fail(book.error());
    base::json::Object entries = book->as_object();
    bool found = false;
    for (auto& [name, value] : entries) {
      if (name != connection) continue;
      value = record_of(options);
      found = true;
    }
    if (!found) return base::fail(os_error_text(ENOENT));
    return write_private_file_atomic(*dir / "dial-up-connections.json",
                                     base::json::dump(base::json::Value(std::move(entries))));
  }
  return write_private_file_atomic(*dir / "per-connection-proxy.json",
                                   base::json::dump(record_of(options)));
}

base::Result<std::vector<std::string>> dial_up_connections() {
  auto dir = inet_dir();
  if (!dir) return base::fail(dir.error());
  if (auto error = injected(*dir, "fail-list")) return base::fail(*error);
  auto book = dial_up_book(*dir);
  if (!book) return base::fail(book.error());
  std::vector<std::string> names;
  for (const auto& [name, value] : book->as_object()) names.push_back(name);
  return names;
}

base::Status notify_proxy_settings_changed() {
  return notify("fail-settings-changed");
}

base::Status notify_proxy_refresh() {
  return notify("fail-refresh");
}

}  // namespace platform
