#pragma once
// endpoint_cache.json: the lists, list version, network flag and release information that
// outlive a run. Health is never saved.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "src/endpoint_manager/endpoint_manager.h"

namespace endpoint_manager {

struct EndpointCache {
  std::vector<ApiEndpoint> endpoints;
  std::uint32_t version = 0;
  bool is_china_network = false;
  std::vector<ApiEndpoint> chat_endpoints;
  ClientVersionInfo client_version;
};

// The file's text for the manager: pretty, two-space indent, no final line break.
std::string endpoint_cache_text(const EndpointManager& manager);

// Reads the cache file and, when the whole file is valid, takes it over; otherwise nothing
// changes. Every entry starts fresh. Cached API bases that are not https are skipped.
void load_endpoint_cache(EndpointManager& manager);

// Writes the cache file through a temporary file and a rename, readable by the current user
// only. Failures are ignored.
void save_endpoint_cache(const EndpointManager& manager);

}  // namespace endpoint_manager

template <>
struct base::json::Fields<endpoint_manager::EndpointCache> {
  using T = endpoint_manager::EndpointCache;
  static constexpr auto list = std::make_tuple(
      field("endpoints", &T::endpoints), field("version", &T::version),
      field("is_china_network", &T::is_china_network), field("chat_endpoints", &T::chat_endpoints),
      field("client_version", &T::client_version));
};
