#pragma once
// The release policy: the service's word on which client versions may still run the tunnel,
// fetched from the API bases, judged against this client's version, kept in memory and in a
// small cache file beside the endpoint cache, and the update gate of the tunnel commands.
//
// Like every operation on the manager, these run with EndpointManagerState's lock held.

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "base/runtime.h"
#include "src/endpoint_manager/endpoint_manager.h"

namespace endpoint_manager {

// The service always judges this client as the Windows x86-64 build of this version.
inline constexpr std::string_view kAppVersion = "1.0.13";
inline constexpr std::string_view kReleasePlatform = "windows";
inline constexpr std::string_view kReleaseArch = "x86_64";

inline constexpr std::string_view kAppReleasePath = "/client/app-release";
inline constexpr std::string_view kReleasePolicyUnavailable = "Release policy unavailable";
inline constexpr std::string_view kUpdateRequired = "UPDATE_REQUIRED";

inline constexpr std::string_view kStatusOk = "ok";
inline constexpr std::string_view kStatusUpdateAvailable = "update_available";
inline constexpr std::string_view kStatusForceUpdate = "force_update";

// The judgement of one policy, as check_client_version answers it.
struct ClientVersionStatus {
  std::string status;  // kStatusOk, kStatusUpdateAvailable or kStatusForceUpdate
  std::string current_version;
  std::string latest_version;
  std::string min_version;
  std::string update_url;
  std::string changelog;
  std::string force_message;

  friend bool operator==(const ClientVersionStatus&, const ClientVersionStatus&) = default;
};

// Three dot-separated decimal parts, each at most 4294967295 and without a leading zero.
bool is_plain_version(std::string_view text);

// Major, minor and patch; a part that is not an optional "+" and digits fitting 32 bits gives 0,
// a missing part gives 0 and parts after the third are ignored. Never fails.
std::array<std::uint32_t, 3> parse_version(std::string_view text);

std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// Nothing when the policy is not for this platform and architecture, or offers a release with
// an unusable version or url.
std::optional<ClientVersionStatus> evaluate_release(const PlatformRelease& release,
                                                    std::string_view current_version,
                                                    std::string_view platform,
                                                    std::string_view arch);

// A policy document (the service's "data" or the cache file's content), or nothing when it is
// unreadable.
std::optional<PlatformRelease> read_platform_release(const base::json::Value& value);
std::optional<PlatformRelease> parse_platform_release(std::string_view text);

// The service's answer {"success", "data"}; nothing when it is unreadable.
struct ReleaseEnvelope {
  bool success = false;
  std::optional<PlatformRelease> data;
};
std::optional<ReleaseEnvelope> parse_release_envelope(std::string_view body);

// "endpoint_cache.release.json" and its temporary file, beside the endpoint cache.
std::filesystem::path release_cache_path(const std::filesystem::path& cache_path);
std::filesystem::path release_cache_temp_path(const std::filesystem::path& cache_path);

// Writes the cache file (errors ignored) and keeps the policy in memory.
void save_release_cache(EndpointManager& manager, PlatformRelease release);

// The policy in the cache file, or nothing when it cannot be read.
std::optional<PlatformRelease> read_release_cache(const EndpointManager& manager);

// kUpdateRequired when the policy in memory, or else the one in the cache file, forces an
// update of `current_version`; nothing otherwise.
std::optional<std::string> update_gate(const EndpointManager& manager,
                                       std::string_view current_version);

// Asks every https base in list order for the policy; the first judgeable answer is saved and
// answered. Without one, the policy in memory or in the cache file is judged; failing all,
// kReleasePolicyUnavailable.
base::rt::Task<base::Result<ClientVersionStatus>> check_client_version(EndpointManager& manager);

}  // namespace endpoint_manager

template <>
struct base::json::Fields<endpoint_manager::ClientVersionStatus> {
  using T = endpoint_manager::ClientVersionStatus;
  static constexpr auto list =
      std::make_tuple(field("status", &T::status), field("current_version", &T::current_version),
                      field("latest_version", &T::latest_version),
                      field("min_version", &T::min_version), field("update_url", &T::update_url),
                      field("changelog", &T::changelog), field("force_message", &T::force_message));
};
