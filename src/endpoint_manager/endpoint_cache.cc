/*
 * Carries the lasting part of an EndpointManager to and from its JSON file. Saving copies the bare
 * endpoints without their health. Loading reads the whole text into an EndpointCache before it
 * touches the manager, then puts the built-in lists behind the cached ones.
 */
#include "src/endpoint_manager/endpoint_cache.h"

#include "base/json_record.h"
#include "base/text.h"
#include "platform/files.h"

namespace endpoint_manager {
namespace {

std::vector<ApiEndpoint> https_only(std::vector<ApiEndpoint> endpoints) {
  std::erase_if(endpoints, [](const ApiEndpoint& endpoint) { return !uses_https(endpoint.url); });
  return endpoints;
}

}  // namespace

std::string endpoint_cache_text(const EndpointManager& manager) {
  const EndpointCache cache{
      .endpoints = api_endpoint_list(manager),
      .version = manager.version,
      .is_china_network = manager.is_china_network,
      .chat_endpoints = manager.chat_endpoints,
      .client_version = manager.client_version,
  };
  return base::json::to_text(cache, base::json::Style::Pretty);
}

void load_endpoint_cache(EndpointManager& manager) {
  std::optional<std::string> text = read_cache_file(manager.cache_path);
  // A missing, unreadable or non-UTF-8 file ends here, with the manager's current lists still in
  // place.
  if (!text || !base::is_valid_utf8(*text)) return;
  base::Result<EndpointCache> cache = base::json::read_record<EndpointCache>(*text);
  if (!cache) return;
  manager.is_china_network = cache->is_china_network;
  manager.version = cache->version;
  manager.client_version = std::move(cache->client_version);
  // Cached entries come first, so their region and priority win for a url that is also built in.
  // The built-in bases remain available even if the filter empties the cached list.
  manager.endpoints = managed_endpoints_from(
      merge_endpoint_lists(https_only(std::move(cache->endpoints)), default_api_endpoints()));
  manager.chat_endpoints = merge_endpoint_lists(cache->chat_endpoints, default_chat_endpoints());
}

void save_endpoint_cache(const EndpointManager& manager) {
  const std::string text = endpoint_cache_text(manager);
  // A bare file name has no parent path, so there is no directory to create.
  if (manager.cache_path.has_parent_path()) {
    (void)platform::create_private_dirs(manager.cache_path.parent_path());
  }
  (void)platform::write_private_file_atomic(manager.cache_path, text);
}

}  // namespace endpoint_manager
