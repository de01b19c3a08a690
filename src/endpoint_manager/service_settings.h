#pragma once
// Where the outside hosts of the endpoint manager are: fixed by the build, and in test builds
// replaceable through the environment so that each test can point them at its own loopback
// stand-ins.

#include <string>

namespace endpoint_manager {

struct ServiceSettings {
  std::string api_base;                  // "https://{service host}/api/v1"
  std::string chat_root;                 // "https://{service host}"
  std::string region_portal_url;         // "https://{portal host}/"
  std::string connectivity_url;          // "https://{check host}/generate_204"
  std::string endpoint_list_public_key;  // 32 raw bytes; empty when the setting does not decode
};

// Read once; later calls answer the same values.
const ServiceSettings& service_settings();

}  // namespace endpoint_manager
