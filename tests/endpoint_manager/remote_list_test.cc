// The signed remote endpoint list: the canonical message, the reading rules and the refresh
// against the stand-in service.
#include "src/endpoint_manager/remote_list.h"

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "src/endpoint_manager/endpoint_cache.h"
#include "src/endpoint_manager/service_settings.h"
#include "tests/support/sandbox.h"
#include "tests/support/stand_in_service.h"

namespace endpoint_manager {
namespace {

using base::json::Object;
using base::json::Value;
using testing_support::endpoint_document;

const std::string kBuiltIn = "https://127.0.0.1:1/api/v1";

// Keeps list order, so one comparison checks both which bases are present and how they are ranked,
// leaving health to separate checks.
std::vector<std::string> urls(const EndpointManager& manager) {
  std::vector<std::string> out;
  for (const ManagedEndpoint& entry : manager.endpoints) out.push_back(entry.endpoint.url);
  return out;
}

TEST(RemoteListMessageTest, CanonicalMessageHasFixedOrderAndOnlyTheRequiredEscapes) {
  RemoteEndpointData data;
  data.endpoints = {{"https://a/api/v1", "g\"\\", 0}};
  // The largest 32-bit value has to be printed as an unsigned decimal, not as -1.
  data.version = 4294967295u;
  data.chat_urls = {{"https://c", "\b\t\n\f\r\x01\x1f\x7f", 255}};
  data.client_version = {"1.0.14", "", "https://u/x", "新版本 é", ""};
  // This text must not show up in the message, since a signature cannot cover itself.
  data.signature = "ignored";
  // The outer keys are in alphabetical order, while the inner objects keep their own order of url,
  // region, priority. The 0x7f byte stands in an ordinary literal between the raw ones because a
  // raw string would keep the backslash as text.
  EXPECT_EQ(remote_signed_message(data),
            R"({"chat_urls":[{"url":"https://c","region":"\b\t\n\f\r\u0001\u001f)"
            "\x7f"
            R"(","priority":255}],"client_version":{"latest_version":"1.0.14",)"
            R"("min_version":"","update_url":"https://u/x","changelog":"新版本 é",)"
            R"("force_message":""},"endpoints":[{"url":"https://a/api/v1","region":"g\"\\",)"
            R"("priority":0}],"version":4294967295})");
}

TEST(RemoteListMessageTest, ReadsTheResponseStrictly) {
  // The client version is given as a bare array of five strings, so its fields are read by
  // position here.
  const std::string data = R"({"endpoints":[],"version":1,"signature":"s","chat_urls":[],)"
                           R"("client_version":["","","","",""]})";
  EXPECT_TRUE(parse_remote_response(R"({"success":true,"data":)" + data + "}"));
  // The outer object may be positional as well: success first, then data.
  EXPECT_TRUE(parse_remote_response(R"([true,)" + data + "]"));
  // A missing data key still parses and leaves data empty, unlike the positional [true] below,
  // which is refused for its missing second element.
  const auto no_data = parse_remote_response(R"({"success":true})");
  ASSERT_TRUE(no_data);
  EXPECT_FALSE(no_data->data.has_value());
  // Each body breaks one rule: a missing array element, a repeated key, a string for a boolean,
  // 1.0 for an integer, 4294967296 as one more than 32 bits hold, a bare string for a chat entry,
  // and text after the closing brace.
  const std::string refused[] = {
      R"([true])",
      R"({"success":true,"success":true,"data":null})",
      R"({"success":"true","data":null})",
      R"({"success":true,"data":{"endpoints":[],"version":1.0,"signature":"s","chat_urls":[],)"
      R"("client_version":["","","","",""]}})",
      R"({"success":true,"data":{"endpoints":[],"version":4294967296,"signature":"s",)"
      R"("chat_urls":[],"client_version":["","","","",""]}})",
      R"({"success":true,"data":{"endpoints":[],"version":1,"signature":"s",)"
      R"("chat_urls":["https://c"],"client_version":["","","","",""]}})",
      R"({"success":true,"data":null} x)",
  };
  for (const std::string& body : refused) EXPECT_FALSE(parse_remote_response(body)) << body;
}

class RemoteRefreshTest : public ::testing::Test {
 protected:
  // The given bases come first and the defaults follow, so with two bases index 2 is the built-in
  // one. The cache path lies in the sandbox, which keeps saved lists apart from real data.
  EndpointManager manager_with(const std::vector<std::string>& bases) {
    EndpointManager manager = endpoint_manager_new(sandbox.app_data_dir() / "endpoint_cache.json");
    std::vector<ApiEndpoint> list;
    for (const std::string& url : bases) list.push_back({url, "global", 1});
    manager.endpoints = managed_endpoints_from(merge_endpoint_lists(list, default_api_endpoints()));
    return manager;
  }
  // Blocks until the refresh has finished, so a test can read the manager straight afterwards
  // without further waiting.
  void refresh(EndpointManager& manager) {
    base::rt::block_on(runtime, refresh_from_remote(manager));
  }

  // Members are destroyed in reverse order, so the runtime goes first, then the service, and the
  // sandbox last.
  testing_support::Sandbox sandbox;
  testing_support::StandInService service;
  base::rt::Runtime runtime;
};

TEST_F(RemoteRefreshTest, ABadSignatureIsReportedAndTheNextBaseIsAsked) {
  const std::string first = service.base("/a");
  const std::string second = service.base("/b");
  // The document is well formed and names a valid base; only the signature is overridden, so
  // nothing else can explain its refusal.
  service.endpoint_list({{"path", Value("/a/api/v1/client/endpoints")},
                         {"document", endpoint_document({first}, 3)},
                         {"signature", Value("invalid")}});
  // The second answers with a 404, escaped slashes and a signature over the canonical form.
  service.endpoint_list({{"path", Value("/b/api/v1/client/endpoints")},
                         {"status", Value(404)},
                         {"escape_slashes", Value(true)},
                         {"document", endpoint_document({second, first}, 0, {"https://chat"})}});
  EndpointManager manager = manager_with({first, second});

  // Capture covers the refresh alone, and the exact comparison also rules out a second complaint
  // about the base that succeeds.
  testing::internal::CaptureStderr();
  refresh(manager);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kSignatureFailedLine));
  // Second before first is the order of the second document, so its list was taken despite the 404
  // status and in its own order.
  EXPECT_EQ(urls(manager), (std::vector<std::string>{second, first, kBuiltIn}));
  EXPECT_EQ(manager.chat_endpoints.size(), 2u);
  EXPECT_EQ(manager.client_version.latest_version, "1.0.14");
  // The file has to match the manager as it stands now, which a save made before the take-over
  // would not.
  const std::string saved = testing_support::read_file(manager.cache_path);
  EXPECT_EQ(saved, endpoint_cache_text(manager));
}

TEST_F(RemoteRefreshTest, ABaseWithANulInsideIsNotAskedCutShort) {
  const std::string first = service.base("/a");
  service.endpoint_list({{"document", endpoint_document({first}, 1)}});
  // Read up to its NUL, this base would ask for the signed list of `first`.
  const std::string cut = first + "/client/endpoints" + std::string(1, '\0');
  EndpointManager manager = manager_with({cut});
  refresh(manager);
  EXPECT_EQ(manager.version, 0u);
  EXPECT_EQ(urls(manager), (std::vector<std::string>{cut, kBuiltIn}));
}

TEST_F(RemoteRefreshTest, AnyDefectOfTheSignatureTextFailsVerification) {
  const std::string first = service.base("/a");
  EndpointManager manager = manager_with({first});
  std::string valid;
  {
    // The stand-in's signature for the document, read back through the parser.
    service.endpoint_list({{"document", endpoint_document({first}, 1)}});
    http::Client client(http::ClientOptions{.total_timeout = std::chrono::seconds(5)});
    auto response = client.send(http::Request{.url = first + "/client/endpoints"});
    ASSERT_TRUE(response);
    auto parsed = parse_remote_response(response->body);
    ASSERT_TRUE(parsed && parsed->data);
    valid = parsed->data->signature;
    RemoteEndpointData data = *parsed->data;
    const std::string key = service_settings().endpoint_list_public_key;
    // The untouched signature has to pass first, or the refusals below would prove nothing.
    EXPECT_TRUE(verify_remote_signature(data, key));
    // The variants drop the last two characters, insert a newline after the 40th, replace
    // everything after the 86th with other ending characters, and shrink the text to four
    // characters.
    for (const std::string& text :
         {valid.substr(0, valid.size() - 2), valid.substr(0, 40) + "\n" + valid.substr(40),
          valid.substr(0, 86) + "A=", std::string("AAAA")}) {
      data.signature = text;
      EXPECT_FALSE(verify_remote_signature(data, key)) << text;
    }
    // With the valid signature back in place, the changed version is the only difference, so this
    // refusal shows that the signature covers the version.
    data.signature = valid;
    data.version = 2;
    EXPECT_FALSE(verify_remote_signature(data, key));
  }
}

TEST_F(RemoteRefreshTest, TakingOverKeepsTheHealthOfBasesThatStay) {
  const std::string first = service.base("/a");
  const std::string second = service.base("/b");
  EndpointManager manager = manager_with({first, second});
  manager.endpoints[0].latency_ms = 10;
  manager.endpoints[0].consecutive_failures = 2;
  manager.endpoints[2].consecutive_failures = 1;  // the built-in base
  // A copy, so that the refresh cannot change what the later comparison uses.
  const auto chat_before = manager.chat_endpoints;

  // The first base is named again with another priority; an empty chat list keeps the old one.
  Value document = endpoint_document({first}, 1);
  service.endpoint_list({{"document", document}});
  refresh(manager);
  // The second base is gone because the new list does not name it, while the built-in one stays
  // without being named.
  ASSERT_EQ(urls(manager), (std::vector<std::string>{first, kBuiltIn}));
  EXPECT_EQ(manager.endpoints[0].latency_ms, 10u);
  EXPECT_EQ(manager.endpoints[0].consecutive_failures, 2u);
  EXPECT_EQ(manager.chat_endpoints, chat_before);
  EXPECT_EQ(manager.version, 1u);

  // An empty list leaves the built-in base alone, with its health.
  service.endpoint_list({{"document", endpoint_document({}, 1)}});
  refresh(manager);
  // The manager already held version 1 and the list still changed, so a reply with an equal
  // version is applied.
  ASSERT_EQ(urls(manager), std::vector<std::string>{kBuiltIn});
  // The single failure set at index 2 has followed the built-in base to index 1 and now to index
  // 0.
  EXPECT_EQ(manager.endpoints[0].consecutive_failures, 1u);
}

}  // namespace
}  // namespace endpoint_manager
