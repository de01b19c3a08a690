// The release policy: versions, the judgement, the reading rules, the cache file, the gate and
// the fetch against the stand-in service.
#include "src/endpoint_manager/release_policy.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"
#include "tests/support/stand_in_service.h"

namespace endpoint_manager {
namespace {

using base::json::Object;
using base::json::Value;

TEST(ReleaseVersionTest, PlainVersions) {
  // A plain version has exactly three decimal parts, without signs or leading zeros, each within
  // 32 bits. 4294967295 is the last value that fits; one more is refused below.
  for (const char* good : {"1.0.13", "0.0.0", "4294967295.0.0"}) {
    EXPECT_TRUE(is_plain_version(good)) << good;
  }
  for (const char* bad : {"1.0", "1.0.13.1", "1.0.", "01.0.13", "1.0.+1", "1.0.-1",
                          "4294967296.0.0", "1.0.13 ", ""}) {
    EXPECT_FALSE(is_plain_version(bad)) << bad;
  }
}

TEST(ReleaseVersionTest, ParseAndCompareNeverFail) {
  // Parsing is looser than the plain check. Each of the first three parts is read on its own, and
  // one that is missing, unreadable or too large counts as 0. So "1.2.3-rc1" gives 1, 2, 0 because
  // "3-rc1" is no number, while "01" and "+1" both read as 1. A fourth part is ignored.
  const std::pair<const char*, std::array<std::uint32_t, 3>> cases[] = {
      {"1.2", {1, 2, 0}},      {"1.2.3.4", {1, 2, 3}},        {"+1.2.3", {1, 2, 3}},
      {"01.002.3", {1, 2, 3}}, {"v1.2.3", {0, 2, 3}},         {"1.2.3-rc1", {1, 2, 0}},
      {"", {0, 0, 0}},         {"4294967296.1.1", {0, 1, 1}}, {"-1.+.3", {0, 0, 3}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_version(text), expected) << text;
  // Parts compare as numbers: 9 is below 13, although as text "9" would sort after "13".
  EXPECT_TRUE(compare_versions("1.0.9", "1.0.13") < 0);
  EXPECT_TRUE(compare_versions("1.0", "1.0.0") == 0);
  // "13-beta" reads as 0, which makes both sides 1.0.0.
  EXPECT_TRUE(compare_versions("1.0.13-beta", "1.0.0") == 0);
  EXPECT_TRUE(compare_versions("2.0.0", "1.99.99") > 0);
}

// Builds a policy that fits the device in status_of, so a test can vary one field and know that
// field caused the result. An empty minimum is present but blank, which differs from an absent
// one.
PlatformRelease offered(std::string latest, std::string min, std::string url = "https://u/x") {
  return PlatformRelease{.platform = "windows",
                         .release_platform = "windows-x86_64",
                         .available = true,
                         .latest_version = std::move(latest),
                         .min_version = std::move(min),
                         .url = std::move(url),
                         .changelog = "notes"};
}

// Judges for a fixed device: version 1.0.13 on windows, x86_64. nullopt means the policy could not
// be judged, which is not the same as "ok".
std::optional<std::string> status_of(const PlatformRelease& release) {
  auto status = evaluate_release(release, "1.0.13", "windows", "x86_64");
  if (!status) return std::nullopt;
  return status->status;
}

TEST(ReleaseJudgementTest, StatusTable) {
  // The release platform, version, minimum and URL would each spoil an available release. With
  // available false they are not held against it, and the answer is "ok".
  PlatformRelease unavailable{.platform = "windows",
                              .release_platform = "linux-arm",
                              .available = false,
                              .latest_version = "junk",
                              .min_version = "9.9.9",
                              .url = "ftp://x",
                              .changelog = std::nullopt};
  // This and the following variants start from a policy that alone yields "update_available" and
  // change a single field, so a different result comes from that field.
  PlatformRelease capital_w = offered("1.0.14", "");
  capital_w.platform = "Windows";
  PlatformRelease other_arch = offered("1.0.14", "");
  other_arch.release_platform = "windows-aarch64";
  PlatformRelease no_release_platform = offered("1.0.14", "");
  no_release_platform.release_platform.reset();
  PlatformRelease absent_min = offered("1.0.14", "");
  absent_min.min_version.reset();

  // A current version below the minimum forces the update: 1.0.13 against 1.0.14, with 1.0.20 on
  // offer. At or above the minimum, a newer latest version gives "update_available", and an equal
  // or older one gives "ok". Nothing is judged when the minimum exceeds the latest, a given
  // version is not plain, the platform differs, or the URL is not https or carries user
  // information. The scheme may be in capitals, but "Windows" does not match "windows".
  const std::pair<PlatformRelease, std::optional<std::string>> cases[] = {
      {unavailable, "ok"},
      {offered("1.0.13", "1.0.14"), std::nullopt},
      {offered("1.0.14", ""), "update_available"},
      {absent_min, "update_available"},
      {offered("1.0.13", "1.0.13"), "ok"},
      {offered("1.0.12", ""), "ok"},
      {offered("1.0.20", "1.0.14"), "force_update"},
      {offered("1.0.14", "1.0.13"), "update_available"},
      {offered("1.0", ""), std::nullopt},
      {offered("1.0.14", "1.0"), std::nullopt},
      {offered("1.0.14", "", "http://u/x"), std::nullopt},
      {offered("1.0.14", "", "https://user@u/x"), std::nullopt},
      {offered("1.0.14", "", "https://:pw@u/x"), std::nullopt},
      {offered("1.0.14", "", "not a url"), std::nullopt},
      {offered("1.0.14", "", "HTTPS://u/x"), "update_available"},
      {capital_w, std::nullopt},
      {other_arch, std::nullopt},
      {no_release_platform, std::nullopt},
  };
  for (const auto& [release, expected] : cases) {
    EXPECT_EQ(status_of(release), expected) << base::json::to_text(release);
  }

  // Texts pass through as received; absent ones are empty.
  auto status = evaluate_release(unavailable, "1.0.13", "windows", "x86_64");
  ASSERT_TRUE(status);
  EXPECT_EQ(base::json::to_text(*status),
            R"({"status":"ok","current_version":"1.0.13","latest_version":"junk",)"
            R"("min_version":"9.9.9","update_url":"ftp://x","changelog":"","force_message":""})");
  status = evaluate_release(offered("1.0.14", "", "HTTPS://u/x"), "1.0.13", "windows", "x86_64");
  ASSERT_TRUE(status);
  // The scheme check ignores case, but the URL is handed on as spelled rather than normalised.
  EXPECT_EQ(status->update_url, "HTTPS://u/x");
}

TEST(ReleaseReadingTest, DocumentsAreReadStrictly) {
  // Optional keys may be null or left out, and unknown keys such as "extra" are passed over.
  const std::string policy =
      R"({"platform":"windows","release_platform":null,"available":false,"extra":[1]})";
  auto read = parse_platform_release(policy + " \t\r\n");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->release_platform);
  // The array form is read by position and needs all seven values, with null for the absent ones.
  // The six-value array below is refused.
  EXPECT_TRUE(parse_platform_release(R"(["windows",null,true,"1.0.14",null,"https://u",null])"));
  // Each text fails for one reason: trailing text, a missing "available", a quoted boolean, a
  // number where text belongs, a repeated key even with an equal value, or an array that is too
  // short.
  for (const std::string& bad : {
           policy + " x",
           std::string(R"({"platform":"windows"})"),
           std::string(R"({"platform":"windows","available":"true"})"),
           std::string(R"({"platform":"windows","available":true,"latest_version":14})"),
           std::string(R"({"platform":"windows","platform":"windows","available":true})"),
           std::string(R"(["windows",null,true,"1.0.14",null,"https://u"])"),
       }) {
    EXPECT_FALSE(parse_platform_release(bad)) << bad;
  }

  auto envelope = parse_release_envelope(R"({"data":null,"success":true})");
  ASSERT_TRUE(envelope);
  EXPECT_TRUE(envelope->success);
  // A null "data" is accepted and reads as no policy, so callers must check it separately from
  // "success".
  EXPECT_FALSE(envelope->data);
  // The two forms can be mixed: here an array envelope holds a policy written as an object.
  envelope = parse_release_envelope(R"([true,)" + policy + "]");
  ASSERT_TRUE(envelope && envelope->data);
  // "success" is required and may appear once. A policy inside that lacks "available" makes the
  // whole envelope unreadable, as does a second document after it.
  for (const std::string& bad : {
           std::string(R"({"success":true,"success":true})"),
           std::string(R"({"data":null})"),
           std::string(R"([true])"),
           std::string(R"({"success":true,"data":{"platform":"windows"}})"),
           std::string(R"({"success":true} {})"),
       }) {
    EXPECT_FALSE(parse_release_envelope(bad)) << bad;
  }
}

class ReleaseCacheTest : public ::testing::Test {
 protected:
  std::filesystem::path cache_path() const {
    return sandbox.app_data_dir() / "endpoint_cache.json";
  }
  // The manager is given just the endpoint cache path, so the release file's name is worked out
  // from it: "endpoint_cache.json" becomes "endpoint_cache.release.json" in the same folder.
  std::filesystem::path release_file() const {
    return sandbox.app_data_dir() / "endpoint_cache.release.json";
  }
  // Replaces the built-in list, so that a check asks exactly the given bases, in the given order.
  // An empty list leaves nothing to ask.
  EndpointManager manager_with(const std::vector<std::string>& bases) {
    EndpointManager manager = endpoint_manager_new(cache_path());
    std::vector<ApiEndpoint> list;
    for (const std::string& url : bases) list.push_back({url, "global", 1});
    manager.endpoints = managed_endpoints_from(list);
    return manager;
  }
  // Runs the asynchronous check to its end on the fixture's runtime. The manager is passed on by
  // reference because a successful fetch also updates its cached release.
  base::Result<ClientVersionStatus> check(EndpointManager& manager) {
    return base::rt::block_on(runtime, check_client_version(manager));
  }

  testing_support::Sandbox sandbox;
  // Members are destroyed in reverse order, so the runtime goes before the sandbox.
  base::rt::Runtime runtime;
};

TEST_F(ReleaseCacheTest, SaveWritesACompactPrivateFileAndTheGateReadsIt) {
  EndpointManager manager = manager_with({});
  EXPECT_EQ(update_gate(manager, kAppVersion), std::nullopt);  // no record, no file

  PlatformRelease forced = offered("1.0.20", "1.0.14");
  // A quote and a line break show that the changelog is escaped on its way to the file.
  forced.changelog = "line \"1\"\n";
  save_release_cache(manager, forced);
  EXPECT_EQ(testing_support::read_file(release_file()),
            R"({"platform":"windows","release_platform":"windows-x86_64","available":true,)"
            R"("latest_version":"1.0.20","min_version":"1.0.14","url":"https://u/x",)"
            R"("changelog":"line \"1\"\n"})");
  struct stat info {};
  ASSERT_EQ(::stat(release_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(sandbox.app_data_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The temporary name must be gone once the save has finished.
  EXPECT_FALSE(std::filesystem::exists(release_file().string() + ".tmp"));
  // Saving also fills the record in memory, so the next gate call needs no file.
  EXPECT_EQ(manager.cached_release, forced);
  // The minimum of 1.0.14 is above the app's version, so the gate answers with its code; nullopt
  // means it raises no objection.
  EXPECT_EQ(update_gate(manager, kAppVersion), std::string("UPDATE_REQUIRED"));

  // A later run has only the file.
  EndpointManager restarted = manager_with({});
  // This manager has no record in memory, so the answer can only have come from the file.
  EXPECT_EQ(update_gate(restarted, kAppVersion), std::string("UPDATE_REQUIRED"));
  // A record in memory that judges "ok" wins over the file, which is then not read.
  restarted.cached_release = offered("1.0.13", "");
  EXPECT_EQ(update_gate(restarted, kAppVersion), std::nullopt);
  // A record that judges nothing falls back to the file.
  restarted.cached_release = offered("1.0", "");
  // "1.0" is not a plain version, so the record gives no judgement at all. That differs from "ok"
  // above, which settles the matter without the file.
  EXPECT_EQ(update_gate(restarted, kAppVersion), std::string("UPDATE_REQUIRED"));

  testing_support::write_file(release_file(), R"({"platform":"windows","available":"true"})");
  // The quoted boolean makes the file unreadable, and with no record in memory the gate then
  // behaves as if there were no file.
  EXPECT_EQ(update_gate(manager_with({}), kAppVersion), std::nullopt);
}

TEST_F(ReleaseCacheTest, FetchAsksHttpsBasesInOrderAndFallsBackToMemoryThenFile) {
  testing_support::StandInService service;
  // Written in the same key order and compact form that the writer uses, so it can be compared
  // directly with the saved text further down.
  const std::string good_policy =
      R"({"platform":"windows","release_platform":"windows-x86_64","available":true,)"
      R"("latest_version":"1.0.20","min_version":"1.0.14","url":"https://u/x","changelog":"c"})";
  // The first base fails by status.
  service.release_policy({{"path", Value("/a/api/v1/client/app-release")}, {"status", Value(503)}});
  service.release_policy(
      {{"path", Value("/b/api/v1/client/app-release")}, {"body", Value(good_policy + " x")}});
  // The third base ends in a slash and the request path is appended without trimming it, hence the
  // double slash. Its answer wraps the policy in an envelope, whereas the second base sends a bare
  // one spoiled by trailing text.
  service.release_policy({{"path", Value("/c/api/v1//client/app-release")},
                          {"body", Value(R"({"success":true,"data":)" + good_policy + "}")}});
  // A base that is not lower-case https is never asked.
  const std::string plain = "HTTPS://" + service.host() + "/d/api/v1";
  EndpointManager manager = manager_with({plain, service.base("/a"), service.base("/b"),
                                          service.base("/c") + "/", service.base("/e")});

  auto status = check(manager);
  // The 503 and the unreadable body are passed over, and the third base decides the result. Its
  // minimum of 1.0.14 is above 1.0.13, so the update is forced.
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, "force_update");
  EXPECT_EQ(status->changelog, "c");
  ASSERT_TRUE(manager.cached_release);
  // What is kept in memory and on disk is the inner policy, without the envelope.
  EXPECT_EQ(base::json::to_text(*manager.cached_release), good_policy);
  EXPECT_EQ(testing_support::read_file(release_file()), good_policy);
  // The exact list proves both limits: the capital HTTPS base was not contacted, and the last base
  // was not asked because the one before it had answered.
  EXPECT_EQ(service.requests(), (std::vector<std::string>{"GET /a/api/v1/client/app-release",
                                                          "GET /b/api/v1/client/app-release",
                                                          "GET /c/api/v1//client/app-release"}));
  EXPECT_EQ(service.release_queries().front(),
            "platform=windows&arch=x86_64&current_version=1.0.13");

  // Every base fails: memory answers, nothing is written.
  std::filesystem::remove(release_file());
  // Leaves just the base that answers 503, while the cached release from the first check stays in
  // the manager.
  manager.endpoints = managed_endpoints_from({{service.base("/a"), "global", 1}});
  status = check(manager);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "force_update");
  // An answer taken from memory is not written back, so the removed file stays missing.
  EXPECT_FALSE(std::filesystem::exists(release_file()));

  // A new run with no bases: only the file, then nothing.
  EndpointManager restarted = manager_with({});
  // With no base, no record and no file, the check ends in an error rather than an "ok" status.
  EXPECT_EQ(check(restarted).error(), "Release policy unavailable");
  testing_support::write_file(release_file(), good_policy);
  status = check(restarted);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "force_update");
  // An answer read from the file is used for this check but not copied into the manager's record.
  EXPECT_FALSE(restarted.cached_release);
}

TEST_F(ReleaseCacheTest, AnOkPolicyIsSavedAndAFailedEnvelopeIsPassedOver) {
  testing_support::StandInService service;
  // The data here is the same as the second base sends, so the false "success" flag alone makes
  // the check move on.
  service.release_policy(
      {{"path", Value("/a/api/v1/client/app-release")},
       {"success", Value(false)},
       {"data", Value(Object{{"platform", Value("windows")}, {"available", Value(false)}})}});
  service.release_policy(
      {{"path", Value("/b/api/v1/client/app-release")},
       {"data", Value(Object{{"platform", Value("windows")}, {"available", Value(false)}})}});
  EndpointManager manager = manager_with({service.base("/a"), service.base("/b")});
  auto status = check(manager);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "ok");
  // A policy that offers no release is still saved. The fields the service left out are written as
  // null, so the file has all seven keys.
  EXPECT_EQ(testing_support::read_file(release_file()),
            R"({"platform":"windows","release_platform":null,"available":false,)"
            R"("latest_version":null,"min_version":null,"url":null,"changelog":null})");
}

}  // namespace
}  // namespace endpoint_manager
