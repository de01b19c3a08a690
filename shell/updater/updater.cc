/*
 * Carries an update from the endpoint list to a running installer. Builder checks the
 * configuration and makes an Updater, whose check turns the first usable manifest into an Update;
 * download fetches that package and verifies its signature, and install writes it to disk and
 * starts it. The Update holds a copy of the configuration, so the later steps need no Updater.
 * Errors come back as results, except that a successful install ends the process.
 */
#include "shell/updater/updater.h"

#include <cstdlib>
#include <memory>

#include "base/base64.h"
#include "base/json.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "shell/updater/build_settings.h"
#include "shell/updater/minisign.h"
#include "platform/http_client.h"
#include "platform/url.h"

namespace shell::updater {
namespace {

using base::json::Value;

constexpr std::chrono::seconds kCheckTimeout{30};
// A package may take long to arrive, but never stalls for longer than this.
constexpr std::chrono::seconds kDownloadStallTimeout{60};

bool is_https(std::string_view url) {
  std::optional<http::UrlParts> parts = http::parse_absolute_url(url);
  return parts && parts->scheme == "https";
}

// check passes a total limit; download passes none, so a large package on a slow line is bounded
// only by the stall timeout.
std::shared_ptr<const http::Client> updater_client(std::optional<std::chrono::milliseconds> limit) {
  http::ClientOptions options;
  options.total_timeout = limit;
  options.stall_timeout = kDownloadStallTimeout;
  options.protocols = "https";
  return std::make_shared<const http::Client>(options);
}

// The pointer leads into `object` and is good only while that lives. A member of another type
// counts as missing.
const std::string* text_member(const Value& object, std::string_view key) {
  const Value* member = object.find(key);
  if (member == nullptr || !member->is_string()) return nullptr;
  return &member->as_string();
}

std::optional<std::string> optional_text(const Value& object, std::string_view key) {
  if (const std::string* text = text_member(object, key)) return *text;
  return std::nullopt;
}

// The ".minisig" text of a manifest's signature: base64 of it, or the text itself.
std::string signature_text(const std::string& signature) {
  // The plain text holds spaces and a colon in its comment lines, which strict base64 refuses, so
  // it falls through unchanged.
  if (std::optional<std::string> decoded = base::base64_decode_strict(signature)) return *decoded;
  return signature;
}

// Any missing or mistyped required member is an error, which makes check go on to the next
// endpoint; notes and pub_date are optional and simply stay empty.
base::Result<Update> read_manifest(std::string_view body, const Config& config) {
  base::Result<Value> manifest = base::json::parse(body);
  if (!manifest) return base::fail("the release manifest is not JSON: " + manifest.error());
  if (!manifest->is_object()) return base::fail("the release manifest is not an object");
  Update update;
  const std::string* version = text_member(*manifest, "version");
  if (version == nullptr) version = text_member(*manifest, "name");
  if (version == nullptr) return base::fail("the release manifest has no version");
  update.version = *version;
  update.notes = optional_text(*manifest, "notes");
  update.pub_date = optional_text(*manifest, "pub_date");

  // The package is read from the top-level object unless "platforms" is present and not null. Once
  // it is, a missing target is an error and the top-level url is not used instead.
  const Value* source = &*manifest;
  if (const Value* platforms = manifest->find("platforms"); platforms && !platforms->is_null()) {
    if (!platforms->is_object()) return base::fail("the release manifest's platforms is no object");
    source = platforms->find(kTarget);
    if (source == nullptr || !source->is_object()) {
      return base::fail("the release manifest has no package for " + std::string(kTarget));
    }
  }
  const std::string* url = text_member(*source, "url");
  const std::string* signature = text_member(*source, "signature");
  if (url == nullptr || signature == nullptr) {
    return base::fail("the release manifest has no package url and signature");
  }
  // The endpoint's own check says nothing about this url, which the manifest is free to choose.
  if (!config.allow_insecure_transport && !is_https(*url)) {
    return base::fail("the package url " + *url + " does not use https");
  }
  update.download_url = *url;
  update.signature = signature_text(*signature);
  update.config = config;
  return update;
}

// The build part is not kept, as it plays no role in the order.
struct Version {
  std::array<std::uint64_t, 3> core{};
  std::string pre_release;  // empty for a release
};

// At most 18 digits are taken, so the value fits 64 bits without overflow. "0" is a number but
// "01" is not; in a pre-release such a part is then compared as text, while in the core it makes
// the version unreadable.
std::optional<std::uint64_t> numeric(std::string_view digits) {
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// "v1.2.3-beta.1+45" loses the "v" and "+45", gives "beta.1" as pre-release and leaves "1.2.3" for
// the core.
std::optional<Version> read_version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // The build part goes first, so that a dash inside it is not taken for the start of a
  // pre-release.
  text = text.substr(0, text.find('+'));
  Version version;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (version.pre_release.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    std::optional<std::uint64_t> part = numeric(text.substr(0, dot));
    if (!part) return std::nullopt;
    version.core[i] = *part;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return version;
}

// Pre-release identifiers compare numerically when both are numbers, else as text; a release
// ranks above its pre-releases.
int compare_pre_release(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  // An empty text stands for a release, which ranks above any pre-release.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  while (true) {
    const std::string_view a_part = a.substr(0, a.find('.'));
    const std::string_view b_part = b.substr(0, b.find('.'));
    const std::optional<std::uint64_t> a_number = numeric(a_part);
    const std::optional<std::uint64_t> b_number = numeric(b_part);
    int order = 0;
    if (a_number && b_number) {
      order = *a_number < *b_number ? -1 : *a_number > *b_number ? 1 : 0;
    } else if (a_number || b_number) {
      // A number ranks below a text, so "1" comes before "beta".
      order = a_number ? -1 : 1;
    } else {
      order = a_part.compare(b_part) < 0 ? -1 : a_part.compare(b_part) > 0 ? 1 : 0;
    }
    if (order != 0) return order;
    const bool a_more = a_part.size() < a.size();
    const bool b_more = b_part.size() < b.size();
    // Equal up to here, the one with parts left ranks higher: "beta" is below "beta.1". With parts
    // on both sides the loop goes on, so "beta.2" and "beta.10" are settled by 2 < 10.
    if (!a_more || !b_more) return a_more == b_more ? 0 : (a_more ? 1 : -1);
    a.remove_prefix(a_part.size() + 1);
    b.remove_prefix(b_part.size() + 1);
  }
}

// The 62 letters and digits must stay in front: installer_name takes that many characters as the
// set allowed in an extension.
constexpr std::string_view kPlainNameCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";

}  // namespace

// "files/App_1.2.msi?x=1" gives "App_1.2.msi", and "files/App%20Setup.msi" gives "installer.msi".
// Without a slash, rfind's npos plus one wraps to 0 and the whole text is the name.
std::string installer_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view name = url.substr(url.rfind('/') + 1);
  // With no separators and no leading dot, the name cannot be ".." or lead out of the folder that
  // install joins it to.
  const bool plain = !name.empty() && name.front() != '.' && name.size() <= 100 &&
                     name.find_first_not_of(kPlainNameCharacters) == std::string_view::npos;
  if (plain) return std::string(name);
  // The system opens the package by its extension (an .msi through its handler), so a name
  // that cannot be kept (written in another script, percent-encoded) still keeps that.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "installer";
  const std::string_view extension = name.substr(dot + 1);
  const bool plain_extension =
      !extension.empty() && extension.size() <= 16 &&
      extension.find_first_not_of(kPlainNameCharacters.substr(0, 62)) == std::string_view::npos;
  return plain_extension ? "installer." + std::string(extension) : "installer";
}

// The core decides first, number by number, so "1.0.14" is newer than "1.0.9"; the pre-release
// counts only when the cores are equal. Equal versions answer false.
std::optional<bool> is_newer_version(std::string_view a, std::string_view b) {
  std::optional<Version> first = read_version(a);
  std::optional<Version> second = read_version(b);
  if (!first || !second) return std::nullopt;
  if (first->core != second->core) return first->core > second->core;
  return compare_pre_release(first->pre_release, second->pre_release) > 0;
}

// Every url is checked before the list is stored, so a refusal leaves the earlier endpoints in
// place.
base::Status Builder::set_endpoints(std::vector<std::string> urls) {
  if (!config_.allow_insecure_transport) {
    for (const std::string& url : urls) {
      if (!is_https(url)) return base::fail("the update endpoint " + url + " does not use https");
    }
  }
  config_.endpoints = std::move(urls);
  return base::ok();
}

// Only the outer base64 of the key is checked here; its minisign form is read when a package is
// verified.
base::Result<Updater> Builder::build() const {
  if (config_.endpoints.empty()) return base::fail("no update endpoint is configured");
  std::optional<std::string> key = base::base64_decode_strict(config_.public_key);
  if (!key || key->empty()) return base::fail("the updater public key is not valid base64");
  return Updater(config_);
}

// There are three outcomes: an Update, an empty optional when an endpoint answers that there is
// nothing newer, and an error when no endpoint gave a usable answer. The error names only the last
// failure.
base::Result<std::optional<Update>> Updater::check() const {
  const auto client = updater_client(kCheckTimeout);
  std::string last_failure = "no update endpoint answered";
  for (const std::string& endpoint : config_.endpoints) {
    http::Request request;
    request.url = endpoint;
    request.headers = {{"Accept", "application/json"}};
    base::Result<http::Response> response = client->send(request);
    if (!response) {
      last_failure = endpoint + ": " + response.error();
      continue;
    }
    // This is a full answer, so later endpoints are not asked.
    if (response->status == 204) return std::optional<Update>();
    if (response->status < 200 || response->status > 299) {
      last_failure = endpoint + ": status " + std::to_string(response->status);
      continue;
    }
    base::Result<Update> update = read_manifest(response->body, config_);
    if (!update) {
      last_failure = endpoint + ": " + update.error();
      continue;
    }
    std::optional<bool> newer = is_newer_version(update->version, config_.current_version);
    if (!newer) {
      last_failure = endpoint + ": the release version " + update->version + " is not a version";
      continue;
    }
    // A valid manifest that is not newer also ends the search, even if a later endpoint might
    // offer more.
    if (!*newer) return std::optional<Update>();
    return std::optional<Update>(std::move(*update));
  }
  return base::fail("could not fetch a valid release manifest (" + last_failure + ")");
}

// The endpoints are left empty, and Builder::build refuses that, so the caller must set them
// first.
Config app_updater_config() {
  Config config;
  config.public_key = build_settings::kUpdaterPublicKey;
#ifdef NORTWICK_TEST_HOOKS
  if (auto key = platform::get_env("NORTWICK_TEST_UPDATER_PUBLIC_KEY"); key && !key->empty()) {
    config.public_key = *key;
  }
#endif
  config.current_version = build_settings::kAppVersion;
  return config;
}

// The whole package is held in memory and handed out only after its signature verified; on_chunk
// therefore reports bytes that are not yet verified.
base::Result<std::string> download(const Update& update, const ChunkCallback& on_chunk) {
  const auto client = updater_client(std::nullopt);
  http::Request request;
  request.url = update.download_url;
  request.headers = {{"Accept", "application/octet-stream"}};
  // Only the package's bytes count as progress, not an error page that answers instead.
  request.on_chunk = [&](std::string_view chunk, std::optional<std::uint64_t> total, long status) {
    if (on_chunk && status >= 200 && status <= 299) on_chunk(chunk.size(), total);
  };
  base::Result<http::Response> response = client->send(request);
  if (!response) return base::fail(response.error());
  if (response->status < 200 || response->status > 299) {
    std::string status = std::to_string(response->status);
    if (!response->reason.empty()) status += " " + response->reason;
    return base::fail("Download request failed with status: " + status);
  }
  // The setting is base64 around a key file whose key line is base64 again; this removes the outer
  // layer and minisign_verify the inner one.
  std::optional<std::string> key = base::base64_decode_strict(update.config.public_key);
  if (!key) return base::fail("the updater public key is not valid base64");
  if (base::Status verified = minisign_verify(*key, update.signature, response->body); !verified) {
    return base::fail("the package signature does not verify: " + verified.error());
  }
  return std::move(response->body);
}

// The signature is not checked again here, so `package` must be what download answered for this
// same update. A failure removes the temporary folder; after a successful start it stays, because
// the installer runs from it.
base::Status install(const Update& update, std::string_view package) {
  base::Result<std::filesystem::path> folder =
      platform::create_private_temp_dir("nortwick-update-");
  if (!folder) return base::fail(folder.error());
  const std::filesystem::path installer = *folder / installer_name(update.download_url);
  auto remove_folder = [&] {
    // The error_code form keeps a failed removal from throwing and hiding the error being
    // returned.
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
  };
  if (base::Status written = platform::write_private_executable(installer, package); !written) {
    remove_folder();
    return base::fail(written.error());
  }
  std::vector<std::string> args;
  // Any other mode starts the installer without a switch.
  if (update.config.install_mode == "passive") args.emplace_back(kPassiveSwitch);
  if (base::Status started = platform::start_installer(installer, args); !started) {
    remove_folder();
    return base::fail(started.error());
  }
  // The installer replaces this program; nothing of ours may run after it has started.
  std::_Exit(0);
}

}  // namespace shell::updater
