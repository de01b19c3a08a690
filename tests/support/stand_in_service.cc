/*
 * Runs a Python HTTPS service as a child process and steers it through requests to the service
 * itself. The constructor hands it a fresh state directory and this process's signing seed, then
 * reads the ports and the CA file from its first output line; URLs, control calls and the client
 * environment are built from those values. The scripting methods and the log readers all go
 * through control(), which records a failed request in the running test and returns a null value.
 * The destructor ends the child before it deletes the directory.
 */
#include "tests/support/stand_in_service.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <random>

#include "base/base64.h"
#include "base/sha256.h"
#include "platform/http_client.h"

namespace testing_support {
namespace {

using base::json::Object;
using base::json::Value;

// Two halves of one key pair, in the text forms they are passed on in: the seed goes on the
// service's command line, the public key into the client's environment.
struct TestKey {
  std::string seed_hex;
  std::string public_base64;
};

// The key is made on the first call and kept in a local static, so the seed and the public key
// handed out later belong together, whichever accessor runs first.
const TestKey& test_key() {
  static const TestKey key = [] {
    unsigned char seed[32];
    if (RAND_bytes(seed, sizeof seed) != 1) std::abort();
    // For Ed25519 the raw private key is the 32-byte seed itself; OpenSSL derives the public half
    // from it. As hex the seed is 64 characters.
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    unsigned char raw[32];
    // In and out: the buffer size going in, the number of bytes written coming out.
    std::size_t length = sizeof raw;
    if (pkey == nullptr || EVP_PKEY_get_raw_public_key(pkey, raw, &length) != 1) std::abort();
    EVP_PKEY_free(pkey);
    return TestKey{base::to_hex(seed, sizeof seed),
                   base::base64_encode(std::string_view(reinterpret_cast<char*>(raw), length))};
  }();
  return key;
}

}  // namespace

const std::string& test_signing_seed_hex() {
  return test_key().seed_hex;
}

const std::string& test_endpoint_list_public_key() {
  return test_key().public_base64;
}

StandInService::StandInService() {
  // Two random numbers in the name keep services that run side by side out of each other's state
  // directory.
  std::random_device random;
  state_dir_ = std::filesystem::temp_directory_path() /
               ("nortwick-stand-in-" + std::to_string(random()) + std::to_string(random()));
  std::filesystem::create_directories(state_dir_);

  platform::SpawnOptions options;
  options.stdin_mode = platform::Stdio::kPipe;
  // Standard output is piped because the start-up line is read from it.
  options.stdout_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kInherit;
  auto child =
      platform::spawn({.program = NORTWICK_PYTHON,
                       .args = {NORTWICK_STAND_IN_SERVICE, "--state-dir", state_dir_.string(),
                                "--signing-seed", test_signing_seed_hex()}},
                      options);
  if (!child) {
    ADD_FAILURE() << "cannot start the stand-in service: " << child.error();
    return;
  }
  child_.emplace(std::move(*child));
  auto line = child_->stdout_pipe().read_line(std::chrono::seconds(20));
  if (!line) {
    ADD_FAILURE() << "the stand-in service did not start: " << line.error();
    return;
  }
  auto first = base::json::parse(*line);
  // "port" and "ca_file" are required. "http_port" is optional, and http_port_ stays 0 without it.
  if (!first || !first->find("port") || !first->find("ca_file")) {
    ADD_FAILURE() << "unexpected first line of the stand-in service: " << *line;
    return;
  }
  port_ = static_cast<std::uint16_t>(first->find("port")->as_u64().value_or(0));
  if (const Value* http_port = first->find("http_port")) {
    http_port_ = static_cast<std::uint16_t>(http_port->as_u64().value_or(0));
  }
  ca_file_ = first->find("ca_file")->as_string();
  // This process talks to the service too (control paths, in-process clients).
  ::setenv("NORTWICK_TEST_CA_FILE", ca_file_.c_str(), 1);
}

StandInService::~StandInService() {
  if (child_) {
    (void)child_->terminate();
    (void)child_->wait();
  }
  // The error_code overload does not throw on a file system error; an exception leaving a
  // destructor would end the test process.
  std::error_code ignored;
  std::filesystem::remove_all(state_dir_, ignored);
}

std::string StandInService::host() const {
  // A client whose TLS checks match host names only (WinHTTP under wine) is given the name the
  // test certificate carries besides the address.
  const char* name = std::getenv("NORTWICK_STAND_IN_HOST_NAME");
  return std::string(name != nullptr && *name != 0 ? name : "127.0.0.1") + ":" +
         std::to_string(port_);
}

std::string StandInService::base(std::string_view prefix) const {
  return "https://" + host() + std::string(prefix) + "/api/v1";
}

Value StandInService::control(const std::string& path, const Value* body) const {
  // One client, made on first use, serves all instances in the process; the address is put into
  // the URL on each call.
  static const http::Client client(http::ClientOptions{.total_timeout = std::chrono::seconds(10)});
  http::Request request;
  request.method = body ? http::Method::Post : http::Method::Get;
  request.url = "https://" + host() + path;
  if (body) request.body = base::json::dump(*body);
  auto response = client.send(request);
  if (!response || response->status != 200) {
    ADD_FAILURE() << "control request " << path << " failed: "
                  << (response ? std::to_string(response->status) : response.error());
    return Value(nullptr);
  }
  auto value = base::json::parse(response->body);
  // A body that does not parse comes back as null too, without a recorded failure.
  return value ? *value : Value(nullptr);
}

void StandInService::reply(const std::string& path, Object spec) {
  // The spec is a copy owned by this call, so callers leave "path" out and it is added here.
  spec.emplace_back("path", Value(path));
  const Value body(std::move(spec));
  control("/__stand-in/reply", &body);
}

void StandInService::clear_reply(const std::string& path) {
  const Value body(Object{{"path", Value(path)}, {"clear", Value(true)}});
  control("/__stand-in/reply", &body);
}

void StandInService::endpoint_list(Object spec) {
  const Value body(std::move(spec));
  control("/__stand-in/endpoint-list", &body);
}

void StandInService::release_policy(Object spec) {
  const Value body(std::move(spec));
  control("/__stand-in/app-release", &body);
}

std::vector<std::string> StandInService::release_queries() const {
  std::vector<std::string> out;
  // Held in a named value so that the answer outlives the loop over its array.
  const Value log = control("/__stand-in/app-release-queries", nullptr);
  for (const Value& entry : log.as_array()) out.push_back(entry.as_string());
  return out;
}

std::vector<std::string> StandInService::requests() const {
  std::vector<std::string> out;
  const Value log = control("/__stand-in/log", nullptr);
  for (const Value& entry : log.as_array()) {
    out.push_back(entry.find("method")->as_string() + " " + entry.find("path")->as_string());
  }
  return out;
}

std::map<std::string, std::optional<std::string>> StandInService::client_environment() const {
  // The probe host takes the plain-http port and the fixed address, while the other hosts follow
  // host() and its name override. The exit IP services are one string of three entries separated
  // by spaces.
  return {
      {"NORTWICK_TEST_CA_FILE", ca_file_.string()},
      {"NORTWICK_TEST_SERVICE_HOST", host()},
      {"NORTWICK_TEST_REGION_PORTAL_HOST", host()},
      {"NORTWICK_TEST_CONNECTIVITY_CHECK_HOST", host()},
      {"NORTWICK_TEST_ENDPOINT_LIST_KEY", test_endpoint_list_public_key()},
      {"NORTWICK_TEST_PROBE_HOST", "127.0.0.1:" + std::to_string(http_port_)},
      {"NORTWICK_TEST_EXIT_IP_SERVICES", host() + "/e1 " + host() + "/e2 " + host() + "/e3/echo"},
  };
}

Value endpoint_document(const std::vector<std::string>& base_urls, std::uint32_t version,
                        const std::vector<std::string>& chat_urls) {
  // Entries differ in their URL alone: region and priority are the same for all, so the order of
  // the list is what tells them apart. An empty list still gives a member with an empty array.
  auto entries = [](const std::vector<std::string>& urls) {
    base::json::Array items;
    for (const std::string& url : urls) {
      items.push_back(
          Value(Object{{"url", Value(url)}, {"region", Value("global")}, {"priority", Value(1)}}));
    }
    return Value(std::move(items));
  };
  return Value(Object{
      {"endpoints", entries(base_urls)},
      {"version", Value(version)},
      {"chat_urls", entries(chat_urls)},
      {"client_version", Value(Object{{"latest_version", Value("1.0.14")},
                                      {"min_version", Value("1.0.0")},
                                      {"update_url", Value("https://example.test/download")},
                                      {"changelog", Value("fixes")},
                                      {"force_message", Value("")}})},
  });
}

}  // namespace testing_support
