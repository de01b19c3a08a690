#pragma once
// The endpoint manager: the client's one record of the service's API bases (with their health)
// and chat endpoints, the client release information and list version of the signed remote
// list, the network-region flag, the cached release policy and the HTTP client through which
// everything of this module talks to the service.
//
// Every operation on a manager runs with EndpointManagerState's lock held by the caller.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "shell/updater/updater.h"
#include "src/endpoint_manager/endpoint_types.h"
#include "platform/http_client.h"

namespace shell {
class App;
}

namespace endpoint_manager {

// Every request of the shared client ends within this time.
inline constexpr std::chrono::seconds kHttpTotalTimeout{5};

struct EndpointManager {
  std::vector<ManagedEndpoint> endpoints;  // API bases in merge order
  std::vector<ApiEndpoint> chat_endpoints;
  ClientVersionInfo client_version;
  std::uint32_t version = 0;  // of the signed list last taken over
  bool is_china_network = false;
  std::filesystem::path cache_path;
  std::optional<PlatformRelease> cached_release;
  // Shared so that probes can use it without the manager lock.
  std::shared_ptr<const http::Client> client;
};

// The bytes of the cache file at `path`; nothing when it cannot be opened or read.
std::optional<std::string> read_cache_file(const std::filesystem::path& path);

// A new manager over the endpoint cache at `cache_path`, holding the built-in lists.
EndpointManager endpoint_manager_new(std::filesystem::path cache_path);

// The options of the shared client: total time-out, no proxy of any kind, https only.
http::ClientOptions shared_client_options();

std::vector<ApiEndpoint> default_api_endpoints();
std::vector<ApiEndpoint> default_chat_endpoints();

// One fresh entry per endpoint, in order.
std::vector<ManagedEndpoint> managed_endpoints_from(const std::vector<ApiEndpoint>& endpoints);

// The entries of `first`, then of `second`, keeping only the first entry for each url (compared
// byte for byte).
std::vector<ApiEndpoint> merge_endpoint_lists(const std::vector<ApiEndpoint>& first,
                                              const std::vector<ApiEndpoint>& second);

// Url, region and priority of every entry, in list order.
std::vector<ApiEndpoint> api_endpoint_list(const EndpointManager& manager);

// True for a url of the https scheme (the scheme's letter case aside). API bases that the
// service controls (cache, remote list) must be https.
bool uses_https(std::string_view url);

// The endpoint manager behind an asynchronous mutex with one permit. `manager` may only be
// touched while `mutex` is held.
struct EndpointManagerState {
  explicit EndpointManagerState(EndpointManager manager) : manager(std::move(manager)) {}
  base::rt::AsyncMutex mutex;
  EndpointManager manager;
};

// An update found by the update check, waiting to be installed.
using PendingUpdate = shell::updater::Update;

// At most one found update behind an asynchronous mutex with one permit.
struct PendingUpdateState {
  base::rt::AsyncMutex mutex;
  std::optional<PendingUpdate> update;
};

// The one-off start-up task over the registered EndpointManagerState: cache load, network
// detection, remote refresh and health probes, all under one hold of the lock. The lock is
// taken when this is called, so that commands issued after it wait for the task.
base::rt::Task<void> endpoint_manager_startup(shell::App& app);

}  // namespace endpoint_manager
