#pragma once
// The stand-in service (tools/stand_in_service) started for one test: HTTPS on loopback with a
// CA made for the run, scripted through its control paths.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/process.h"

namespace testing_support {

// The Ed25519 key of this test process: every service it starts signs with it, and the
// client is told to trust its public half (base64).
const std::string& test_signing_seed_hex();
const std::string& test_endpoint_list_public_key();

// A loopback "host:port" where nothing listens.
inline constexpr std::string_view kDeadHost = "127.0.0.1:1";

class StandInService {
 public:
  // Starts the service and waits for its first line; fails the test when it does not come.
  StandInService();
  ~StandInService();
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  std::uint16_t port() const { return port_; }
  // The same routes over plain http.
  std::uint16_t http_port() const { return http_port_; }
  // "127.0.0.1:PORT"
  std::string host() const;
  // "https://127.0.0.1:PORT{prefix}/api/v1"
  std::string base(std::string_view prefix = "") const;
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Scripts the answer of an exact path (see the service's control paths).
  void reply(const std::string& path, base::json::Object spec);
  void clear_reply(const std::string& path);
  // Sets the endpoint list that "{base}/client/endpoints" answers.
  void endpoint_list(base::json::Object spec);
  // Sets the release policy that "{base}/client/app-release" answers.
  void release_policy(base::json::Object spec);
  // The query texts of the release policy requests so far, in arrival order.
  std::vector<std::string> release_queries() const;
  // "METHOD PATH" of every request so far, in arrival order.
  std::vector<std::string> requests() const;

  // The environment that points a client program at this service: the test CA, the service
  // host for the built-in lists, both detection hosts, the list's public key, and the probe
  // hosts: the plain-http generate-204 check and the echo services "/e1/ip", "/e2/ip", "/e3/".
  std::map<std::string, std::optional<std::string>> client_environment() const;

  // A control call: POST with `body`, GET without; the answer's JSON.
  base::json::Value control(const std::string& path, const base::json::Value* body) const;

 private:
  std::filesystem::path state_dir_;
  std::optional<platform::Child> child_;
  std::uint16_t port_ = 0;
  std::uint16_t http_port_ = 0;
  std::filesystem::path ca_file_;
};

// A document for the endpoint list: {endpoints, version, chat_urls, client_version}.
base::json::Value endpoint_document(const std::vector<std::string>& base_urls,
                                    std::uint32_t version,
                                    const std::vector<std::string>& chat_urls = {});

}  // namespace testing_support
