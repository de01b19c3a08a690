#pragma once
// The updater facility of the shell: asks update endpoints for a release manifest, downloads
// the package of a newer release, checks its minisign signature against the configured public
// key, and starts the installer in its install mode before the program ends.
//
// A manifest is a JSON object:
//   {"version": "1.0.14" (or "name"), "notes": text, "pub_date": text,
//    "platforms": {"windows-x86_64": {"url": https url, "signature": text}, ...},
//    "url": https url, "signature": text}
// "platforms" names the package per target; without it the top-level "url" and "signature"
// apply. The signature is the ".minisig" file's text, as base64 or as it is. An endpoint that
// answers 204 has no update.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace shell::updater {

// The target whose package the facility takes from "platforms".
inline constexpr std::string_view kTarget = "windows-x86_64";
// The installer's switch for the passive install mode.
inline constexpr std::string_view kPassiveSwitch = "/passive";

struct Config {
  std::string public_key;  // base64 of a minisign public key file
  std::vector<std::string> endpoints;
  std::string install_mode = "passive";
  bool allow_insecure_transport = false;
  std::string current_version;
};

// A release found newer than the current version, with what its download and install need.
struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string download_url;
  std::string signature;  // the ".minisig" text
  Config config;
};

// Called once per received chunk with its length and the announced total size.
using ChunkCallback =
    std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  explicit Updater(Config config) : config_(std::move(config)) {}

  // Asks the endpoints in order; the first usable answer decides. Blocking.
  base::Result<std::optional<Update>> check() const;

 private:
  Config config_;
};

class Builder {
 public:
  explicit Builder(Config config) : config_(std::move(config)) {}

  // Replaces the endpoints; refuses the whole list when one of them is not https.
  base::Status set_endpoints(std::vector<std::string> urls);
  base::Result<Updater> build() const;

 private:
  Config config_;
};

// The application's updater configuration.
Config app_updater_config();

// Downloads the update's package with one GET, calling `on_chunk` per chunk, and verifies its
// signature. Blocking. Answers the package bytes.
base::Result<std::string> download(const Update& update, const ChunkCallback& on_chunk);

// Writes the package as an installer only its user can read and run, starts it detached in the
// install mode and ends this process with status 0. Returns only on failure.
base::Status install(const Update& update, std::string_view package);

// The file name the package is written under: the last path segment of its url when that is
// a plain ASCII file name, else "installer" with that segment's extension (when it is letters
// and digits) kept.
std::string installer_name(std::string_view url);

// Whether `a` is a newer version than `b` (both "major.minor.patch" with optional pre-release
// and build parts, an optional leading "v"); nothing when one does not read as a version.
std::optional<bool> is_newer_version(std::string_view a, std::string_view b);

}  // namespace shell::updater
