/*
 * Builds a manager on the built-in lists and holds the list helpers for its endpoints. Lists are
 * merged as plain ApiEndpoint records, wrapped into entries with health by managed_endpoints_from,
 * and stripped back to plain records by api_endpoint_list. That round trip drops breaker state and
 * latency.
 */
#include "src/endpoint_manager/endpoint_manager.h"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "platform/files.h"
#include "src/endpoint_manager/service_settings.h"

namespace endpoint_manager {

std::string_view circuit_state_text(CircuitState state) {
  switch (state) {
    case CircuitState::Closed:
      return "closed";
    case CircuitState::Open:
      return "open";
    case CircuitState::HalfOpen:
      return "half_open";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so this return
  // covers that path.
  return "closed";
}

http::ClientOptions shared_client_options() {
  http::ClientOptions options;
  options.total_timeout = kHttpTotalTimeout;
  options.socks5_proxy = std::nullopt;
  options.protocols = "https";
  return options;
}

std::optional<std::string> read_cache_file(const std::filesystem::path& path) {
  base::Result<std::optional<std::string>> bytes = platform::read_file_if_exists(path);
  // A read error and an empty inner optional both come out as nothing, so callers cannot tell them
  // apart.
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

EndpointManager endpoint_manager_new(std::filesystem::path cache_path) {
  EndpointManager manager;
  manager.client = std::make_shared<const http::Client>(shared_client_options());
  manager.endpoints = managed_endpoints_from(default_api_endpoints());
  manager.chat_endpoints = default_chat_endpoints();
  manager.cache_path = std::move(cache_path);
  return manager;
}

std::vector<ApiEndpoint> default_api_endpoints() {
  // The braces fill url, region and priority by position, so this depends on the field order of
  // ApiEndpoint.
  return {{service_settings().api_base, "global", 1}};
}

std::vector<ApiEndpoint> default_chat_endpoints() {
  return {{service_settings().chat_root, "global", 1}};
}

std::vector<ManagedEndpoint> managed_endpoints_from(const std::vector<ApiEndpoint>& endpoints) {
  std::vector<ManagedEndpoint> managed;
  managed.reserve(endpoints.size());
  // Only the first member is given; the others take their defaults, which means closed, no
  // failures and no measured latency.
  for (const ApiEndpoint& endpoint : endpoints) managed.push_back(ManagedEndpoint{endpoint});
  return managed;
}

std::vector<ApiEndpoint> merge_endpoint_lists(const std::vector<ApiEndpoint>& first,
                                              const std::vector<ApiEndpoint>& second) {
  std::vector<ApiEndpoint> merged;
  // Holds views of the urls in the two input lists, which stay unchanged during the call, so no
  // url is copied for the lookup.
  std::unordered_set<std::string_view> seen;
  merged.reserve(first.size() + second.size());
  for (const auto* list : {&first, &second}) {
    for (const ApiEndpoint& endpoint : *list) {
      // insert reports false for a url already seen. Lists A, B and B, C give A, B, C, with B
      // taken from the first list; repeats within one list are dropped too.
      if (seen.insert(endpoint.url).second) merged.push_back(endpoint);
    }
  }
  return merged;
}

std::vector<ApiEndpoint> api_endpoint_list(const EndpointManager& manager) {
  std::vector<ApiEndpoint> list;
  list.reserve(manager.endpoints.size());
  for (const ManagedEndpoint& entry : manager.endpoints) list.push_back(entry.endpoint);
  return list;
}

bool uses_https(std::string_view url) {
  constexpr std::string_view kPrefix = "https://";
  // This length check keeps url[i] in range below.
  if (url.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

}  // namespace endpoint_manager
