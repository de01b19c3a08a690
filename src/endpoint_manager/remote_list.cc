/*
 * Brings the manager's API and chat bases up to date from a signed JSON document served by the API
 * bases it already knows. refresh_from_remote drives the work: it parses each body, rebuilds the
 * signed message from the parsed values, checks the signature, and only then lets the document
 * change the manager. Received entries are merged with the built-in lists rather than simply
 * replacing them. The caller holds the manager's lock throughout, the network waits included.
 */
#include "src/endpoint_manager/remote_list.h"

#include <cstdio>

#include "base/base64.h"
#include "base/ed25519.h"
#include "base/json_record.h"
#include "src/endpoint_manager/endpoint_cache.h"
#include "src/endpoint_manager/service_settings.h"

namespace endpoint_manager {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

constexpr std::size_t kSignatureBytes = 64;

Value endpoints_value(const std::vector<ApiEndpoint>& endpoints) {
  Array items;
  items.reserve(endpoints.size());
  for (const ApiEndpoint& endpoint : endpoints) items.push_back(base::json::to_value(endpoint));
  return Value(std::move(items));
}

void report_bad_signature() {
  std::fwrite(kSignatureFailedLine.data(), 1, kSignatureFailedLine.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::optional<RemoteEndpointResponse> parse_remote_response(std::string_view body) {
  base::Result<Value> value = base::json::parse(body);
  if (!value) return std::nullopt;
  // In the array form both values must be there, a null "data" included.
  if (value->is_array() && value->as_array().size() != 2) return std::nullopt;
  base::Result<RemoteEndpointResponse> response =
      base::json::from_value<RemoteEndpointResponse>(*value);
  if (!response) return std::nullopt;
  return std::move(*response);
}

// The message is serialised anew, so spacing and key order in the received body do not matter. In
// return, a change to how ApiEndpoint or ClientVersionInfo is written as JSON changes these bytes,
// and properly signed lists then stop verifying. The signature itself is not part of the message.
std::string remote_signed_message(const RemoteEndpointData& data) {
  const Object message{
      {"chat_urls", endpoints_value(data.chat_urls)},
      {"client_version", base::json::to_value(data.client_version)},
      {"endpoints", endpoints_value(data.endpoints)},
      {"version", Value(data.version)},
  };
  return base::json::dump(Value(message), base::json::Style::Compact);
}

bool verify_remote_signature(const RemoteEndpointData& data, std::string_view public_key) {
  std::optional<std::string> signature = base::base64_decode_strict(data.signature);
  // 64 bytes take 88 base64 characters, the last two being padding; a text that decodes to another
  // length is refused before the key is used.
  if (!signature || signature->size() != kSignatureBytes) return false;
  return base::ed25519_verify(public_key, remote_signed_message(data), *signature);
}

void apply_remote_api_endpoints(EndpointManager& manager,
                                const std::vector<ApiEndpoint>& received) {
  std::vector<ApiEndpoint> https_received;
  for (const ApiEndpoint& endpoint : received) {
    if (uses_https(endpoint.url)) https_received.push_back(endpoint);
  }
  const std::vector<ApiEndpoint> merged =
      merge_endpoint_lists(https_received, default_api_endpoints());

  std::vector<ManagedEndpoint> current = std::move(manager.endpoints);
  std::vector<ManagedEndpoint> next;
  next.reserve(merged.size());
  for (const ApiEndpoint& endpoint : merged) {
    // Entries are matched by url alone. With bases one and two held and two and three merged, two
    // keeps its health, three starts fresh and one is dropped.
    auto kept = std::find_if(current.begin(), current.end(), [&](const ManagedEndpoint& entry) {
      return entry.endpoint.url == endpoint.url;
    });
    if (kept == current.end()) {
      next.push_back(ManagedEndpoint{endpoint});
      continue;
    }
    ManagedEndpoint entry = std::move(*kept);
    current.erase(kept);
    // Only the endpoint part is replaced, since its other fields may have changed under the same
    // url; latency and failure records stay.
    entry.endpoint = endpoint;
    next.push_back(std::move(entry));
  }
  manager.endpoints = std::move(next);
}

void apply_remote_chat_urls(EndpointManager& manager, const std::vector<ApiEndpoint>& received) {
  manager.chat_endpoints = merge_endpoint_lists(received, default_chat_endpoints());
}

base::rt::Task<void> refresh_from_remote(EndpointManager& manager) {
  // The urls are copied because apply_remote_api_endpoints replaces the list they come from.
  std::vector<std::string> bases;
  bases.reserve(manager.endpoints.size());
  for (const ManagedEndpoint& entry : manager.endpoints) bases.push_back(entry.endpoint.url);

  const std::shared_ptr<const http::Client> client = manager.client;
  for (const std::string& base_url : bases) {
    http::Request request;
    request.url = base_url + std::string(kRemoteListPath);
    request.timeout = kRemoteListTimeout;
    base::Result<http::Response> response =
        co_await http::send_on_blocking_pool(client, std::move(request));
    if (!response) continue;

    std::optional<RemoteEndpointResponse> parsed = parse_remote_response(response->body);
    if (!parsed || !parsed->success || !parsed->data) continue;
    const RemoteEndpointData& data = *parsed->data;

    // The signature comes first: only a list the service really signed may end the search.
    if (!verify_remote_signature(data, service_settings().endpoint_list_public_key)) {
      report_bad_signature();
      continue;
    }
    // An older list ends the search instead of moving on to the next base. With version 7 held, 6
    // stops here, while 7 is applied again and 8 is taken over.
    if (data.version < manager.version) co_return;

    apply_remote_api_endpoints(manager, data.endpoints);
    // A list without chat urls leaves the present chat bases as they are.
    if (!data.chat_urls.empty()) apply_remote_chat_urls(manager, data.chat_urls);
    manager.client_version = data.client_version;
    manager.version = data.version;
    // Saved last, so that the cache is written from the new lists and version together.
    save_endpoint_cache(manager);
    co_return;
  }
}

}  // namespace endpoint_manager
