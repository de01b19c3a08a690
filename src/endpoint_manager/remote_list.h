#pragma once
// The signed remote endpoint list: fetched from the known API bases one after the other, its
// Ed25519 signature checked over a canonical message built from the parsed values, and taken
// over when it is not older than the list held.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.h"
#include "src/endpoint_manager/endpoint_manager.h"

namespace endpoint_manager {

inline constexpr std::string_view kRemoteListPath = "/client/endpoints";
inline constexpr std::chrono::seconds kRemoteListTimeout{10};
inline constexpr std::string_view kSignatureFailedLine =
    "[endpoint_manager] Signature verification failed for remote endpoint list\n";

struct RemoteEndpointData {
  std::vector<ApiEndpoint> endpoints;
  std::uint32_t version = 0;
  std::string signature;
  std::vector<ApiEndpoint> chat_urls;
  ClientVersionInfo client_version;
};

struct RemoteEndpointResponse {
  bool success = false;
  std::optional<RemoteEndpointData> data;
};

// The body as a response; nothing when it is not a complete, well-formed one.
std::optional<RemoteEndpointResponse> parse_remote_response(std::string_view body);

// The exact bytes that the service signs: compact JSON of chat_urls, client_version,
// endpoints and version, in that order.
std::string remote_signed_message(const RemoteEndpointData& data);

// True only when the signature text is canonical base64 of 64 bytes that verifies the signed
// message under `public_key` (32 raw bytes).
bool verify_remote_signature(const RemoteEndpointData& data, std::string_view public_key);

// The received API bases (https ones only) merged before the built-in list; entries whose url
// stays keep their health.
void apply_remote_api_endpoints(EndpointManager& manager, const std::vector<ApiEndpoint>& received);
void apply_remote_chat_urls(EndpointManager& manager, const std::vector<ApiEndpoint>& received);

// Asks each known base in list order and takes over the first usable list. Never fails; a
// list whose signature does not verify is reported on standard error and the next base is
// asked.
base::rt::Task<void> refresh_from_remote(EndpointManager& manager);

}  // namespace endpoint_manager

template <>
struct base::json::Fields<endpoint_manager::RemoteEndpointData> {
  using T = endpoint_manager::RemoteEndpointData;
  static constexpr auto list =
      std::make_tuple(field("endpoints", &T::endpoints), field("version", &T::version),
                      field("signature", &T::signature), field("chat_urls", &T::chat_urls),
                      field("client_version", &T::client_version));
};

template <>
struct base::json::Fields<endpoint_manager::RemoteEndpointResponse> {
  using T = endpoint_manager::RemoteEndpointResponse;
  static constexpr auto list =
      std::make_tuple(field("success", &T::success), field("data", &T::data));
};
