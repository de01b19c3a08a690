/*
 * Turns the build's host names and base64 key into the URLs and raw key bytes that the endpoint
 * manager uses. The result is built on the first call of service_settings and shared by reference
 * from then on.
 */
#include "src/endpoint_manager/service_settings.h"

#include <string_view>

#include "base/base64.h"
#include "platform/env.h"
#include "src/endpoint_manager/build_settings.h"

namespace endpoint_manager {
namespace {

// The build's value, or in a test build the variable `test_variable` when it is set.
std::string setting(std::string_view built_in, [[maybe_unused]] const char* test_variable) {
#ifdef NORTWICK_TEST_HOOKS
  // A variable set to an empty text counts as unset, so the build's value stays in use.
  if (auto value = platform::get_env(test_variable); value && !value->empty()) return *value;
#endif
  return std::string(built_in);
}

ServiceSettings read_settings() {
  const std::string service = setting(build_settings::kServiceHost, "NORTWICK_TEST_SERVICE_HOST");
  const std::string portal =
      setting(build_settings::kRegionPortalHost, "NORTWICK_TEST_REGION_PORTAL_HOST");
  const std::string check =
      setting(build_settings::kConnectivityCheckHost, "NORTWICK_TEST_CONNECTIVITY_CHECK_HOST");
  const std::string key =
      setting(build_settings::kEndpointListPublicKey, "NORTWICK_TEST_ENDPOINT_LIST_KEY");
  ServiceSettings settings;
  settings.api_base = "https://" + service + "/api/v1";
  settings.chat_root = "https://" + service;
  settings.region_portal_url = "https://" + portal + "/";
  settings.connectivity_url = "https://" + check + "/generate_204";
  auto decoded = base::base64_decode_strict(key);
  // 32 bytes take 44 base64 characters; a key that decodes to another length is dropped just like
  // one that does not decode.
  if (decoded && decoded->size() == 32) settings.endpoint_list_public_key = std::move(*decoded);
  return settings;
}

}  // namespace

const ServiceSettings& service_settings() {
  // Initialised once, even when threads race for the first call. Test variables must therefore be
  // set before that call; later changes go unseen.
  static const ServiceSettings settings = read_settings();
  return settings;
}

}  // namespace endpoint_manager
