// endpoint_cache.json: what the reader takes over, and how the writer leaves the file.
#include "src/endpoint_manager/endpoint_cache.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace endpoint_manager {
namespace {

// The address a new manager brings along by itself. The tests expect it after the file's entries,
// or alone when the file gives none.
const std::string kBuiltIn = "https://127.0.0.1:1/api/v1";
// Completes the JSON object that a test text opens with its "endpoints" key. The client version is
// in array form, read by position: latest version, minimum version, update URL, changelog, force
// message.
const std::string kTail =
    R"("version":7,"is_china_network":true,"chat_endpoints":[],"client_version":["1","0","u","c","f"]})";

std::vector<std::string> urls(const EndpointManager& manager) {
  std::vector<std::string> out;
  for (const ManagedEndpoint& entry : manager.endpoints) out.push_back(entry.endpoint.url);
  return out;
}

class EndpointCacheTest : public ::testing::Test {
 protected:
  // The file has to be in place before load_endpoint_cache runs, since that call is what reads it;
  // creating the manager only gives it the path.
  EndpointManager load(const std::string& text) {
    testing_support::write_file(path(), text);
    EndpointManager manager = endpoint_manager_new(path());
    load_endpoint_cache(manager);
    return manager;
  }
  std::filesystem::path path() const { return sandbox.app_data_dir() / "endpoint_cache.json"; }

  // GoogleTest builds a new fixture for each test, so files written by one test do not reach the
  // next.
  testing_support::Sandbox sandbox;
};

TEST_F(EndpointCacheTest, ValidFilesAreTakenOverAndMergedBeforeTheBuiltInList) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> urls;
  };
  // File entries come first, in file order, and the built-in one is appended only when its exact
  // URL is not listed yet. In the second case the file lists it as "cn" with priority 5, so the
  // result has three entries, not four, and the file's values stay.
  const Case cases[] = {
      {"empty list", R"({"endpoints":[],)" + kTail, {kBuiltIn}},
      {"two bases, then the built-in with its own region",
       R"({"endpoints":[{"url":"https://a/api/v1","region":"global","priority":1},)"
       R"(["https://b/api/v1","cn",2],{"url":")" +
           kBuiltIn + R"(","region":"cn","priority":5}],)" + kTail,
       {"https://a/api/v1", "https://b/api/v1", kBuiltIn}},
      {"repeated url keeps the first; case and trailing slash differ",
       R"({"endpoints":[["https://a/api/v1","global",3],["https://a/api/v1","global",1],)"
       R"(["https://A/api/v1","global",1],["https://a/api/v1/","global",1]],)" +
           kTail,
       {"https://a/api/v1", "https://A/api/v1", "https://a/api/v1/", kBuiltIn}},
      {"plain http and other schemes are skipped, the rest applies",
       R"({"endpoints":[["http://a/api/v1","global",1],["ftp://b","global",1],)"
       R"(["HTTPS://c/api/v1","global",1]],)" +
           kTail,
       {"HTTPS://c/api/v1", kBuiltIn}},
      {"unknown keys at every level, any key order",
       R"( {"x":{"y":[1]},"client_version":{"force_message":"f","latest_version":"1","z":null,)"
       R"("min_version":"0","update_url":"u","changelog":"c"},"version":7,"chat_endpoints":[],)"
       R"("is_china_network":true,"endpoints":[{"priority":1,"region":"g","url":"https://d","q":0}]})"
       "\n\t ",
       {"https://d", kBuiltIn}},
  };
  for (const Case& c : cases) {
    const EndpointManager manager = load(c.text);
    EXPECT_EQ(urls(manager), c.urls) << c.what;
    EXPECT_EQ(manager.version, 7u) << c.what;
    EXPECT_TRUE(manager.is_china_network) << c.what;
    // The array form ends in "f" and the object form names it, so this one check covers both ways
    // of writing the client version.
    EXPECT_EQ(manager.client_version.force_message, "f") << c.what;
    // The file's chat list is empty in each case, yet one entry is there after loading.
    ASSERT_EQ(manager.chat_endpoints.size(), 1u) << c.what;
  }
  // Picks the case whose file lists the built-in URL itself. The index is tied to the table's
  // order, so a case inserted above it would need a new number here.
  const EndpointManager with_cn = load(cases[1].text);
  EXPECT_EQ(with_cn.endpoints[2].endpoint.region, "cn");
  EXPECT_EQ(with_cn.endpoints[2].endpoint.priority, 5);
}

TEST_F(EndpointCacheTest, ADamagedFileIsIgnoredWhole) {
  // A valid entry at the head: if a damaged file were applied in part, this URL would show up in
  // the result.
  const std::string good_list = R"({"endpoints":[["https://a/api/v1","global",1]],)";
  // Unlike an entry with the wrong scheme, which is skipped alone, each of these rejects the file
  // as a whole: a missing key, a priority of 256 that does not fit eight bits, a negative or
  // quoted version, a repeated key, a null URL, a leading byte order mark, trailing text, a number
  // for a boolean, and no text at all.
  const std::string damaged[] = {
      good_list + R"("version":7,"is_china_network":true,"chat_endpoints":[]})",
      R"({"endpoints":[["https://a/api/v1","global",256]],)" + kTail,
      good_list + R"("version":-1,"is_china_network":true,"chat_endpoints":[],)"
                  R"("client_version":["1","0","u","c","f"]})",
      good_list + R"("version":"7","is_china_network":true,"chat_endpoints":[],)"
                  R"("client_version":["1","0","u","c","f"]})",
      good_list + R"("version":7,"version":7,"is_china_network":true,"chat_endpoints":[],)"
                  R"("client_version":["1","0","u","c","f"]})",
      R"({"endpoints":[[null,"global",1]],)" + kTail,
      "\xEF\xBB\xBF" + good_list + kTail,
      good_list + kTail + "x",
      good_list + R"("version":7,"is_china_network":1,"chat_endpoints":[],)"
                  R"("client_version":["1","0","u","c","f"]})",
      "",
  };
  for (const std::string& text : damaged) {
    const EndpointManager manager = load(text);
    EXPECT_EQ(urls(manager), std::vector<std::string>{kBuiltIn}) << text;
    // The rejected texts mostly carry version 7, so 0 here shows that the manager kept its
    // starting values.
    EXPECT_EQ(manager.version, 0u) << text;
    EXPECT_FALSE(manager.is_china_network) << text;
    EXPECT_EQ(manager.client_version, ClientVersionInfo{}) << text;
  }
}

TEST_F(EndpointCacheTest, LoadingStartsEveryEntryFresh) {
  testing_support::write_file(path(), R"({"endpoints":[["https://a/api/v1","global",1]],)" + kTail);
  EndpointManager manager = endpoint_manager_new(path());
  // Spoils the built-in entry, which survives the merge by URL. Its old state, failure count and
  // latency must not survive with it.
  manager.endpoints[0].state = CircuitState::Open;
  manager.endpoints[0].consecutive_failures = 9;
  manager.endpoints[0].latency_ms = 5;
  load_endpoint_cache(manager);
  for (const ManagedEndpoint& entry : manager.endpoints) {
    EXPECT_EQ(entry.state, CircuitState::Closed);
    EXPECT_EQ(entry.consecutive_failures, 0u);
    EXPECT_FALSE(entry.latency_ms.has_value());
    EXPECT_FALSE(entry.last_failure.has_value());
  }
}

TEST_F(EndpointCacheTest, SaveCreatesPrivateFoldersAndReadsBackTheSameState) {
  // Two folder levels are missing, so saving has to create both before it can write.
  const std::filesystem::path nested = sandbox.root() / "missing" / "folder" / "cache.json";
  EndpointManager saved = endpoint_manager_new(nested);
  // The quote and backslash must be escaped in the file and come back unchanged. The https prefix
  // matters too, because the reader skips entries with other schemes.
  saved.endpoints.insert(saved.endpoints.begin(), ManagedEndpoint{{"https://a\"/\\", "cn", 3}});
  saved.endpoints[0].latency_ms = 40;
  // The largest 32-bit value, to catch a reader or writer that narrows it.
  saved.version = 4294967295u;
  saved.client_version.changelog = "line\none\x01";
  save_endpoint_cache(saved);

  struct stat info {};
  ASSERT_EQ(::stat(nested.parent_path().c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: 0700 for the folder and 0600 for
  // the file, so the owner alone has access.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(nested.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EndpointManager loaded = endpoint_manager_new(nested);
  load_endpoint_cache(loaded);
  // Comparing the written texts covers all that the file holds. The latency of 40 is not part of
  // it, which is why the loaded entry has none.
  EXPECT_EQ(endpoint_cache_text(loaded), endpoint_cache_text(saved));
  EXPECT_FALSE(loaded.endpoints[0].latency_ms.has_value());
}

TEST_F(EndpointCacheTest, AFailedWriteChangesNothingAndLeavesNoTemporaryFile) {
  // A folder where the file should be: the rename fails.
  std::filesystem::create_directories(path());
  const EndpointManager manager = endpoint_manager_new(path());
  save_endpoint_cache(manager);
  EXPECT_TRUE(std::filesystem::is_directory(path()));
  // The blocked target must be the sole thing in its folder, so a temporary file left beside it
  // would fail the comparison.
  for (const auto& entry : std::filesystem::directory_iterator(path().parent_path())) {
    EXPECT_EQ(entry.path(), path());
  }
}

}  // namespace
}  // namespace endpoint_manager
