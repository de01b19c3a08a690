// The updater facility's own rules: minisign signatures, https-only endpoints, versions.
#include "shell/updater/updater.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "shell/updater/minisign.h"
#include "tests/support/sandbox.h"

namespace shell::updater {
namespace {

using namespace std::chrono_literals;

// Keys and signatures come from the `minisign` program itself, so the verifier is checked against
// real output and the test needs that program on its search path. Each test has a sandbox of its
// own, so key names may repeat between tests.
class MinisignTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (sandbox.root() / name).string(); }
  // A failed ASSERT leaves only this helper: the calling function goes on, with the test already
  // marked as failed. The message is the program's error output if it ran, otherwise the reason it
  // could not run.
  void minisign(const std::vector<std::string>& args) {
    auto run = platform::run_to_completion({.program = "minisign", .args = args, .timeout = 20s});
    ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->err : run.error());
  }
  void make_key(const std::string& name) {
    // -W makes a key without a password; otherwise minisign would prompt for one and the run would
    // wait for input.
    minisign({"-G", "-W", "-p", path(name + ".pub"), "-s", path(name + ".key")});
  }
  // Each call overwrites the same data file and its .minisig, so the returned text is what a test
  // must keep. `legacy` selects the older signature format through -l.
  std::string sign(const std::string& key, const std::string& data, bool legacy) {
    testing_support::write_file(path("data"), data);
    std::vector<std::string> args = {"-S", "-s", path(key + ".key"), "-m", path("data")};
    if (legacy) args.push_back("-l");
    minisign(args);
    return testing_support::read_file(path("data.minisig"));
  }

  testing_support::Sandbox sandbox;
};

TEST_F(MinisignTest, BothFormsVerifyAndAnyChangeFails) {
  make_key("a");
  make_key("b");
  const std::string key = testing_support::read_file(path("a.pub"));
  const std::string other_key = testing_support::read_file(path("b.pub"));
  for (bool legacy : {false, true}) {
    const std::string signature = sign("a", "package bytes", legacy);
    EXPECT_TRUE(minisign_verify(key, signature, "package bytes")) << legacy;
    // The key line alone serves as well.
    EXPECT_TRUE(minisign_verify(key.substr(key.find('\n') + 1), signature, "package bytes"));
    // One byte differs and the length stays the same, so only the signature check can notice it.
    EXPECT_EQ(minisign_verify(key, signature, "package bytez").error(),
              "the signature does not match the package");
    EXPECT_EQ(minisign_verify(other_key, signature, "package bytes").error(),
              "the signature was made with another key");
    std::string comment_changed = signature;
    // The search text is 18 characters long, so the "x" becomes the first character of the
    // comment. Its leading newline matters: "untrusted comment: " on the first line contains the
    // same words.
    comment_changed.insert(comment_changed.find("\ntrusted comment: ") + 18, "x");
    EXPECT_EQ(minisign_verify(key, comment_changed, "package bytes").error(),
              "the signature's trusted comment does not verify");
    EXPECT_FALSE(minisign_verify(key, "not a signature", "package bytes"));
  }
}

TEST(UpdaterTest, EndpointsMustAllBeHttps) {
  Builder builder(Config{.public_key = "a2V5"});
  EXPECT_EQ(builder.set_endpoints({"https://a/u", "http://b/u"}).error(),
            "the update endpoint http://b/u does not use https");
  EXPECT_EQ(builder.build().error(), "no update endpoint is configured");
  EXPECT_TRUE(builder.set_endpoints({"https://a/u", "HTTPS://b/u"}));
  EXPECT_TRUE(builder.build());
}

TEST(UpdaterTest, NewerVersions) {
  // Parts compare as numbers: 1.0.9 is older than 1.0.13, though "9" sorts after "1" as text. A
  // pre-release comes before its own release, build metadata does not count, and nullopt marks
  // text that is not a full version.
  const std::tuple<const char*, const char*, std::optional<bool>> cases[] = {
      {"1.0.14", "1.0.13", true},        {"v1.0.14", "1.0.13", true},
      {"1.0.13", "1.0.13", false},       {"1.0.9", "1.0.13", false},
      {"1.0.14-rc.1", "1.0.13", true},   {"1.0.13-rc.1", "1.0.13", false},
      {"1.0.13+build", "1.0.13", false}, {"1.0", "1.0.13", std::nullopt},
      {"1.0.x", "1.0.13", std::nullopt},
  };
  for (const auto& [a, b, expected] : cases) EXPECT_EQ(is_newer_version(a, b), expected) << a;
}

// The package keeps its extension, by which the system opens it, whatever its name is written in.
TEST(UpdaterTest, InstallerNameKeepsTheExtension) {
  // Query and fragment are cut off first. A name that is not plain falls back to "installer" plus
  // its extension, whose letter case is kept; an unusable extension is dropped too.
  const std::pair<const char*, const char*> cases[] = {
      {"https://u.example/r/Tidemark_1.0.14_x64-setup.exe?sig=1#x", "Tidemark_1.0.14_x64-setup.exe"},
      {"https://u.example/r/\xE6\xBD\xAE\xE6\xA0\x87_1.0.14_x64.msi", "installer.msi"},
      {"https://u.example/r/%E6%BD%AE%E6%A0%87%20setup.exe?t=2", "installer.exe"},
      {"https://u.example/r/Setup%201.0.14.MSI", "installer.MSI"},
      {"https://u.example/r/.msi", "installer.msi"},
      {"https://u.example/r/\xE6\xBD\xAE\xE6\xA0\x87", "installer"},
      {"https://u.example/r/setup.\xE6\xBD\xAE", "installer"},
      {"https://u.example/r/a b.e x e", "installer"},
      {"https://u.example/r/", "installer"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(installer_name(url), expected) << url;
}

}  // namespace
}  // namespace shell::updater
