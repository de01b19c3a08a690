/*
 * Judges the running client version against a release record and keeps the last good record for
 * later. check_client_version asks the https bases in list order and saves and returns the first
 * reply that parses and can be judged. If none does, it judges the record in memory, then the one
 * on disk. update_gate uses only those two stored records and sends no request. All of these paths
 * go through evaluate_release, where an empty result means that the record is unusable, not that
 * the client is up to date.
 */
#include "src/endpoint_manager/release_policy.h"

#include <vector>

#include "platform/files.h"
#include "platform/url.h"

namespace endpoint_manager {
namespace {

constexpr std::uint64_t kMaxVersionPart = 4294967295ULL;
// The number of fields in PlatformRelease, which must change together with its JSON field list.
constexpr std::size_t kReleaseFieldCount = 7;
// In array form an envelope is exactly success, then data.
constexpr std::size_t kEnvelopeFieldCount = 2;

// Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// is_plain_version relies on this to refuse versions with a gap.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// The value of a run of decimal digits, or nothing when it is empty, holds anything else or
// is above the 32-bit range.
std::optional<std::uint32_t> digits_value(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the value small enough that the next multiplication cannot
    // overflow 64 bits, however long the text is.
    if (value > kMaxVersionPart) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t version_part_value(std::string_view part) {
  // One leading plus is accepted, so "+3" gives 3. Whatever digits_value refuses, such as "" or
  // "3-beta", counts as 0.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  return digits_value(part).value_or(0);
}

bool is_usable_update_url(std::string_view url) {
  std::optional<http::UrlParts> parts = http::parse_absolute_url(url);
  // Only https urls without a user name or password are accepted.
  return parts && parts->scheme == "https" && parts->user.empty() && parts->password.empty();
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view ext) {
  std::filesystem::path changed = path;
  // Replaces the part after the last dot of the file name and adds the missing dot:
  // "endpoint_cache.json" with "release.json" becomes "endpoint_cache.release.json".
  changed.replace_extension(std::string(ext));
  return changed;
}

std::string release_query_url(const std::string& base) {
  std::string url = base + std::string(kAppReleasePath);
  // A query that is already present is continued with '&' instead of being started a second time.
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "platform=" + std::string(kReleasePlatform) + "&arch=" + std::string(kReleaseArch) +
         "&current_version=" + std::string(kAppVersion);
  return url;
}

std::optional<ClientVersionStatus> judge(const PlatformRelease& release) {
  return evaluate_release(release, kAppVersion, kReleasePlatform, kReleaseArch);
}

}  // namespace

// Stricter than parse_version: "1.10.0" passes, while "1.10", "1.01.0", "+1.2.3" and "1.2.3-beta"
// do not.
bool is_plain_version(std::string_view text) {
  const std::vector<std::string_view> parts = split_dots(text);
  if (parts.size() != 3) return false;
  for (std::string_view part : parts) {
    if (!digits_value(part)) return false;
    if (part.size() > 1 && part.front() == '0') return false;
  }
  return true;
}

std::array<std::uint32_t, 3> parse_version(std::string_view text) {
  std::array<std::uint32_t, 3> version{};
  const std::vector<std::string_view> parts = split_dots(text);
  for (std::size_t i = 0; i < version.size() && i < parts.size(); ++i) {
    version[i] = version_part_value(parts[i]);
  }
  return version;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  // The arrays compare part by part as numbers, so "1.10.0" is above "1.9.9", which a text
  // comparison would get wrong.
  return parse_version(a) <=> parse_version(b);
}

std::optional<ClientVersionStatus> evaluate_release(const PlatformRelease& release,
                                                    std::string_view current_version,
                                                    std::string_view platform,
                                                    std::string_view arch) {
  if (release.platform != platform) return std::nullopt;
  if (release.available) {
    const std::string expected = std::string(platform) + "-" + std::string(arch);
    // An absent release_platform also differs from the expected text, so an available release has
    // to name its platform and architecture.
    if (release.release_platform != expected) return std::nullopt;
  }
  ClientVersionStatus status{
      .status = std::string(kStatusOk),
      .current_version = std::string(current_version),
      .latest_version = release.latest_version.value_or(""),
      .min_version = release.min_version.value_or(""),
      .update_url = release.url.value_or(""),
      .changelog = release.changelog.value_or(""),
      .force_message = "",
  };
  // Returns "ok" before the checks below, so a record with no release on offer needs neither a
  // version nor a url.
  if (!release.available) return status;

  // The versions must be plain before they are compared, because compare_versions would quietly
  // read malformed parts as 0.
  if (!is_plain_version(status.latest_version)) return std::nullopt;
  if (!status.min_version.empty()) {
    if (!is_plain_version(status.min_version)) return std::nullopt;
    // With a minimum above the latest version, even the newest release would still be forced to
    // update, so such a record is refused.
    if (compare_versions(status.min_version, status.latest_version) > 0) return std::nullopt;
  }
  if (!is_usable_update_url(status.update_url)) return std::nullopt;

  // The minimum is tested first, as a client below it is normally below the latest too. With
  // minimum 1.2.0 and latest 1.4.0, 1.1.9 is forced, 1.3.0 has an update available and 1.4.0 is
  // ok.
  if (!status.min_version.empty() && compare_versions(current_version, status.min_version) < 0) {
    status.status = std::string(kStatusForceUpdate);
  } else if (compare_versions(current_version, status.latest_version) < 0) {
    status.status = std::string(kStatusUpdateAvailable);
  }
  return status;
}

std::optional<PlatformRelease> read_platform_release(const base::json::Value& value) {
  // An array has no keys to show which field is absent, so it must hold all of them.
  if (value.is_array() && value.as_array().size() != kReleaseFieldCount) return std::nullopt;
  base::Result<PlatformRelease> release = base::json::from_value<PlatformRelease>(value);
  if (!release) return std::nullopt;
  return std::move(*release);
}

std::optional<PlatformRelease> parse_platform_release(std::string_view text) {
  base::Result<base::json::Value> value = base::json::parse(text);
  if (!value) return std::nullopt;
  return read_platform_release(*value);
}

std::optional<ReleaseEnvelope> parse_release_envelope(std::string_view body) {
  base::Result<base::json::Value> value = base::json::parse(body);
  if (!value) return std::nullopt;
  // Both pointers lead into `value`, which must stay alive until the envelope is filled.
  const base::json::Value* success = nullptr;
  const base::json::Value* data = nullptr;
  if (value->is_array()) {
    const base::json::Array& items = value->as_array();
    if (items.size() != kEnvelopeFieldCount) return std::nullopt;
    success = &items[0];
    data = &items[1];
  } else if (value->is_object()) {
    for (const auto& [key, member] : value->as_object()) {
      // Selects which of the two pointers this key fills; other keys are skipped, so additional
      // members do no harm.
      const base::json::Value** slot = key == "success" ? &success
                                       : key == "data"  ? &data
                                                        : nullptr;
      if (slot == nullptr) continue;
      if (*slot != nullptr) return std::nullopt;  // a repeated key
      *slot = &member;
    }
  } else {
    return std::nullopt;
  }
  if (success == nullptr || !success->is_bool()) return std::nullopt;
  ReleaseEnvelope envelope;
  envelope.success = success->as_bool();
  // Absent or null data leaves envelope.data empty and the envelope valid, whereas data that is
  // present but malformed fails the whole envelope.
  if (data != nullptr && !data->is_null()) {
    envelope.data = read_platform_release(*data);
    if (!envelope.data) return std::nullopt;
  }
  return envelope;
}

std::filesystem::path release_cache_path(const std::filesystem::path& cache_path) {
  return with_extension(cache_path, "release.json");
}

std::filesystem::path release_cache_temp_path(const std::filesystem::path& cache_path) {
  return with_extension(cache_path, "release.json.tmp");
}

void save_release_cache(EndpointManager& manager, PlatformRelease release) {
  const std::string text = base::json::to_text(release, base::json::Style::Compact);
  const std::filesystem::path path = release_cache_path(manager.cache_path);
  if (path.has_parent_path()) (void)platform::create_private_dirs(path.parent_path());
  (void)platform::write_private_file_through(release_cache_temp_path(manager.cache_path), path,
                                             text);
  // Moved only after the text and the files are done with it. The record is kept in memory even
  // when writing fails, so the rest of this run can still use it.
  manager.cached_release = std::move(release);
}

std::optional<PlatformRelease> read_release_cache(const EndpointManager& manager) {
  std::optional<std::string> text = read_cache_file(release_cache_path(manager.cache_path));
  if (!text) return std::nullopt;
  return parse_platform_release(*text);
}

std::optional<std::string> update_gate(const EndpointManager& manager,
                                       std::string_view current_version) {
  // Has three outcomes: nothing if the record cannot be judged, otherwise whether it forces an
  // update.
  auto forced = [&](const PlatformRelease& release) {
    std::optional<ClientVersionStatus> status =
        evaluate_release(release, current_version, kReleasePlatform, kReleaseArch);
    if (!status) return std::optional<bool>();
    return std::optional<bool>(status->status == kStatusForceUpdate);
  };
  if (manager.cached_release) {
    // A usable record in memory settles the answer either way; the file is read only when that
    // record is missing or cannot be judged.
    if (std::optional<bool> in_memory = forced(*manager.cached_release)) {
      if (*in_memory) return std::string(kUpdateRequired);
      return std::nullopt;
    }
  }
  std::optional<PlatformRelease> saved = read_release_cache(manager);
  // A saved record that cannot be judged counts as not forced, so the gate reports nothing.
  if (saved && forced(*saved).value_or(false)) return std::string(kUpdateRequired);
  return std::nullopt;
}

base::rt::Task<base::Result<ClientVersionStatus>> check_client_version(EndpointManager& manager) {
  // The urls are copied so that the loop does not hold references into manager.endpoints while the
  // coroutine is suspended. The manager itself must outlive the task, since it is used again after
  // each wait.
  std::vector<std::string> bases;
  bases.reserve(manager.endpoints.size());
  for (const ManagedEndpoint& entry : manager.endpoints) bases.push_back(entry.endpoint.url);

  const std::shared_ptr<const http::Client> client = manager.client;
  for (const std::string& base_url : bases) {
    if (!base_url.starts_with("https://")) continue;
    http::Request request;
    request.url = release_query_url(base_url);
    base::Result<http::Response> response =
        co_await http::send_on_blocking_pool(client, std::move(request));
    // Each failure, from transport error to unusable record, just moves on to the next base, so
    // one bad reply does not end the check.
    if (!response || response->status < 200 || response->status > 299) continue;
    std::optional<ReleaseEnvelope> envelope = parse_release_envelope(response->body);
    if (!envelope || !envelope->success || !envelope->data) continue;
    std::optional<ClientVersionStatus> status = judge(*envelope->data);
    if (!status) continue;
    // Saved only after it has been judged, so an unusable reply never replaces a good cached
    // record. The status holds its own strings, which makes moving the record away here harmless.
    save_release_cache(manager, std::move(*envelope->data));
    co_return std::move(*status);
  }

  if (manager.cached_release) {
    if (std::optional<ClientVersionStatus> status = judge(*manager.cached_release)) {
      co_return std::move(*status);
    }
  }
  if (std::optional<PlatformRelease> saved = read_release_cache(manager)) {
    if (std::optional<ClientVersionStatus> status = judge(*saved)) co_return std::move(*status);
  }
  co_return base::fail(std::string(kReleasePolicyUnavailable));
}

}  // namespace endpoint_manager
