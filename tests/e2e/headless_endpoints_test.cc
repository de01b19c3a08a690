// The endpoint commands against the stand-in service, driven through nortwick-headless.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tests/support/answers.h"
#include "tests/support/harness.h"
#include "tests/support/stand_in_service.h"

namespace {

using base::json::Array;
using base::json::Object;
using testing_support::Harness;
using testing_support::kDeadHost;
using testing_support::Sandbox;
using testing_support::StandInService;
using testing_support::Value;
using testing_support::value_of;
using namespace std::chrono_literals;

const std::string kDeadBase = "https://" + std::string(kDeadHost) + "/api/v1";

// The dump has no spaces or line breaks, which is what lets the tests build an expected list by
// joining entry_text() pieces with commas and brackets.
std::string compact(const Value& value) {
  return base::json::dump(value);
}

std::string entry_text(const std::string& url, int priority = 1) {
  return R"({"url":")" + url + R"(","region":"global","priority":)" + std::to_string(priority) +
         "}";
}

// Gives each test its own data folder and service. A process takes its environment when it starts,
// so a test sets variables and writes the cache before it creates the Harness; replies of the
// service may still change while the program runs, as the signed list test does between refreshes.
class HeadlessEndpoints : public ::testing::Test {
 protected:
  // Points the client at the service; the built-in base and the detection hosts may be moved
  // elsewhere afterwards.
  void SetUp() override {
    for (const auto& [name, value] : service.client_environment()) sandbox.set_env(name, value);
  }
  // Used in both directions: write_cache() fills this file before a start, and tests read back
  // what the program saved in it.
  std::filesystem::path cache_path() const {
    return sandbox.app_data_dir() / "endpoint_cache.json";
  }
  // Takes the inside of the array: entries joined by commas, none trailing. client_version is
  // written here as a plain array of five strings, while the program saves an object with named
  // members; tests that write this cache get their endpoints back, so the array form is accepted
  // on load.
  void write_cache(const std::string& endpoints) {
    testing_support::write_file(cache_path(),
                                R"({"endpoints":[)" + endpoints +
                                    R"(],"version":0,"is_china_network":false,"chat_endpoints":[],)"
                                    R"("client_version":["","","","",""]})");
  }

  // The Harness is a local of the test body and so is destroyed before these two; the service and
  // the folder outlive it.
  Sandbox sandbox;
  StandInService service;
};

TEST_F(HeadlessEndpoints, FirstStartWithoutCacheOrServiceAnswersTheBuiltInListAfterStartUp) {
  sandbox.set_env("NORTWICK_TEST_SERVICE_HOST", std::string(kDeadHost));
  // A slow portal keeps the start-up task busy: a command sent at once has to wait for it.
  service.reply("/", {{"delay_ms", Value(1500)}});
  Harness app(sandbox);

  const auto asked = std::chrono::steady_clock::now();
  const Value list = value_of(app.call("get_endpoint_list"));
  // The clock starts after the Harness is constructed, when part of the 1500 ms delay may have
  // passed already; the bound leaves 100 ms for that.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1400ms);
  EXPECT_EQ(compact(list), "[" + entry_text(kDeadBase) + "]");
  EXPECT_EQ(value_of(app.call("get_api_base_url")), Value(kDeadBase));

  // The order of the two detection requests is left open; each has only to be somewhere in the
  // log.
  const std::vector<std::string> requests = service.requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "HEAD /"), requests.end());
  EXPECT_NE(std::find(requests.begin(), requests.end(), "HEAD /generate_204"), requests.end());

  // The start-up probes saved the cache: built-in lists, pretty, private, no temporary left.
  EXPECT_EQ(testing_support::read_file(cache_path()),
            "{\n"
            "  \"endpoints\": [\n"
            "    {\n"
            "      \"url\": \"https://127.0.0.1:1/api/v1\",\n"
            "      \"region\": \"global\",\n"
            "      \"priority\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"version\": 0,\n"
            "  \"is_china_network\": false,\n"
            "  \"chat_endpoints\": [\n"
            "    {\n"
            "      \"url\": \"https://127.0.0.1:1\",\n"
            "      \"region\": \"global\",\n"
            "      \"priority\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"client_version\": {\n"
            "    \"latest_version\": \"\",\n"
            "    \"min_version\": \"\",\n"
            "    \"update_url\": \"\",\n"
            "    \"changelog\": \"\",\n"
            "    \"force_message\": \"\"\n"
            "  }\n"
            "}");
  // Modes are how the Linux program keeps the cache to the user; on Windows the profile's
  // access rights do, and wine shows no modes of them.
  if (testing_support::drives_linux_program()) {
    struct stat file_info {};
    struct stat dir_info {};
    ASSERT_EQ(::stat(cache_path().c_str(), &file_info), 0);
    ASSERT_EQ(::stat(sandbox.app_data_dir().c_str(), &dir_info), 0);
    // st_mode also carries the file type, so the mask leaves just the permission bits to compare.
    EXPECT_EQ(file_info.st_mode & 0777, 0600u);
    EXPECT_EQ(dir_info.st_mode & 0777, 0700u);
  }
  for (const auto& entry : std::filesystem::directory_iterator(sandbox.app_data_dir())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

TEST_F(HeadlessEndpoints, ThreeFailuresMoveToTheNextBaseUntilThirtyQuietSeconds) {
  sandbox.set_env("NORTWICK_TEST_SERVICE_HOST", std::string(kDeadHost));
  // Two paths on one service act as two bases. The first is both earlier in the list and lower in
  // priority number, so the test does not show which of the two decides.
  const std::string first = service.base("/a");
  const std::string second = service.base("/b");
  write_cache(entry_text(first, 0) + "," + entry_text(second, 1));
  Harness app(sandbox);

  EXPECT_EQ(value_of(app.call("get_api_base_url")), Value(first));
  // A url that names no base (one trailing "/" more) changes nothing, yet rewrites the cache.
  std::filesystem::remove(cache_path());
  EXPECT_EQ(value_of(app.call("report_api_failure", Value(Object{{"url", Value(first + "/")}}))),
            Value(nullptr));
  // The file was removed just before the report, so finding it again shows a new save.
  EXPECT_TRUE(std::filesystem::exists(cache_path()));

  // The near miss above must not count as a failure. If it did, the second report here would be
  // the third in all and the base would already have moved at the next check.
  const Value report(Object{{"url", Value(first)}});
  EXPECT_EQ(value_of(app.call("report_api_failure", report)), Value(nullptr));
  EXPECT_EQ(value_of(app.call("report_api_failure", report)), Value(nullptr));
  EXPECT_EQ(value_of(app.call("get_api_base_url")), Value(first));
  EXPECT_EQ(value_of(app.call("report_api_failure", report)), Value(nullptr));
  // Taken after the third report was answered, so it is no earlier than the moment the program
  // began its thirty seconds. Waiting until this point plus 30.3 s therefore covers the whole
  // pause.
  const auto opened = std::chrono::steady_clock::now();
  EXPECT_EQ(value_of(app.call("get_api_base_url")), Value(second));

  // An absolute wake-up time keeps the call made in between from lengthening the wait. No report
  // is sent meanwhile, which would disturb the quiet period.
  std::this_thread::sleep_until(opened + 30s + 300ms);
  EXPECT_EQ(value_of(app.call("get_api_base_url")), Value(first));
}

TEST_F(HeadlessEndpoints, SignedListIsTakenOverOnlyWhenVerifiedAndNotOlder) {
  const std::string first = service.base("/a");
  const std::string second = service.base("/b");
  // Differs from the other two in its scheme, and its "/plain/" path gives the search of the saved
  // file a mark of its own.
  const std::string plain = "http://" + service.host() + "/plain/api/v1";
  service.endpoint_list(
      {{"document", testing_support::endpoint_document({first, plain, second}, 5)}});
  Harness app(sandbox);

  // The http entry is dropped, the rest applies before the built-in base.
  const std::string taken_over =
      "[" + entry_text(first) + "," + entry_text(second) + "," + entry_text(service.base()) + "]";
  // This test leaves the service host alone, so service.base() is the built-in base and closes the
  // list. All three entries carry priority 1, the default of entry_text().
  EXPECT_EQ(compact(value_of(app.call("get_endpoint_list"))), taken_over);
  // Kept for the last check, which compares the whole file with this text after both refreshes.
  const std::string saved = testing_support::read_file(cache_path());
  EXPECT_NE(saved.find("\"version\": 5,"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"latest_version\": \"1.0.14\","), std::string::npos) << saved;
  EXPECT_EQ(saved.find("/plain/"), std::string::npos) << saved;

  // Notes the length of the request log, refreshes, and returns what was added. It needs the
  // start-up requests to be over, which the answered get_endpoint_list call above ensures;
  // otherwise they could slip into the result.
  auto requests_of_refresh = [&] {
    const std::size_t before = service.requests().size();
    EXPECT_EQ(value_of(app.call("refresh_remote_endpoints")), Value(nullptr));
    const std::vector<std::string> all = service.requests();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  };

  // A newer list with a bad signature: every base is asked, nothing changes.
  service.endpoint_list({{"document", testing_support::endpoint_document({second}, 9)},
                         {"signature", Value("invalid")}});
  // Version 9 is newer than the 5 in use, so only the signature can explain the refusal. Each base
  // serves the same bad document, hence one request per base in list order.
  EXPECT_EQ(requests_of_refresh(), (std::vector<std::string>{"GET /a/api/v1/client/endpoints",
                                                             "GET /b/api/v1/client/endpoints",
                                                             "GET /api/v1/client/endpoints"}));
  EXPECT_EQ(compact(value_of(app.call("get_endpoint_list"))), taken_over);

  // A verified older list ends the refresh at the first base, nothing changes.
  service.endpoint_list({{"document", testing_support::endpoint_document({second}, 4)}});
  // Version 4 is below 5 but verifies, so the first base has given a valid answer and the other
  // two are not asked.
  EXPECT_EQ(requests_of_refresh(), (std::vector<std::string>{"GET /a/api/v1/client/endpoints"}));
  EXPECT_EQ(compact(value_of(app.call("get_endpoint_list"))), taken_over);
  EXPECT_EQ(testing_support::read_file(cache_path()), saved);
}

TEST_F(HeadlessEndpoints, ProbeEndpointsReportsHealthInListOrder) {
  sandbox.set_env("NORTWICK_TEST_SERVICE_HOST", std::string(kDeadHost));
  const std::string healthy = service.base("/a");
  service.reply("/a/api/v1/health", {{"delay_ms", Value(200)}});
  // Only one entry is written; the dead built-in base is added behind it, which makes the two
  // entries expected below.
  write_cache(entry_text(healthy));
  Harness app(sandbox);

  // The start-up pass probed once already, so the dead base is at its second failure.
  const std::regex second_pass(
      R"(\[\{"url":"https://(127\.0\.0\.1|localhost):\d+/a/api/v1","region":"global","priority":1,)"
      R"("state":"closed","latency_ms":(\d+),"consecutive_failures":0\},)"
      R"(\{"url":"https://127\.0\.0\.1:1/api/v1","region":"global","priority":1,)"
      R"("state":"closed","latency_ms":null,"consecutive_failures":2\}\])");
  // Port and latency vary between runs, so the answer is matched against a pattern: group 1 is the
  // host, group 2 the latency. The match points into this string, which must stay alive while the
  // groups are read.
  const std::string answer = compact(value_of(app.call("probe_endpoints")));
  std::smatch match;
  ASSERT_TRUE(std::regex_match(answer, match, second_pass)) << answer;
  const int latency = std::stoi(match[2].str());
  // The health reply is held back for 200 ms, so a smaller figure could not have included the wait
  // for it.
  EXPECT_GE(latency, 200);
  EXPECT_LT(latency, 5000);

  // The start-up pass was failure one and the call above failure two; this is the third, at which
  // the state changes from "closed" to "open".
  const Value third = value_of(app.call("probe_endpoints"));
  ASSERT_EQ(third.as_array().size(), 2u);
  EXPECT_EQ(*third.as_array()[1].find("state"), Value("open"));
  EXPECT_EQ(*third.as_array()[1].find("consecutive_failures"), Value(3));
}

}  // namespace
