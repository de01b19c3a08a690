// Values protected for the current user: the sealed form, and where the key is kept.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/user_protect.h"
#include "tests/support/sandbox.h"

namespace {

using testing_support::Sandbox;

std::unique_ptr<platform::UserProtector> open(const Sandbox& sandbox) {
  auto protector = platform::open_user_protector(sandbox.app_data_dir());
  EXPECT_TRUE(protector) << protector.error();
  return protector ? std::move(*protector) : nullptr;
}

// What every protector must do, wherever its key lives.
void check_sealing(platform::UserProtector& first, platform::UserProtector& second) {
  auto sealed = first.protect("\"token-value\"", "access_token");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("token-value"), std::string::npos);
  EXPECT_NE(*first.protect("\"token-value\"", "access_token"), *sealed);  // a fresh nonce
  EXPECT_EQ(*second.unprotect(*sealed, "access_token"), "\"token-value\"");

  EXPECT_FALSE(second.unprotect(*sealed, "refresh_token"));  // bound to its key
  std::string changed = *sealed;
  changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(second.unprotect(changed, "access_token"));
  EXPECT_FALSE(second.unprotect("", "access_token"));
  EXPECT_FALSE(second.unprotect("not base64!", "access_token"));
}

TEST(UserProtectKeyFile, WithoutASecretServiceTheKeyIsAPrivateFile) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  Sandbox sandbox;
  auto first = open(sandbox);
  auto second = open(sandbox);  // a later start
  ASSERT_TRUE(first && second);
  check_sealing(*first, *second);

  const auto key = sandbox.app_data_dir() / "store.key";
  struct stat info {};
  ASSERT_EQ(::stat(key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);

  // Another user's folder, another key: nothing sealed here opens there.
  Sandbox other;
  auto stranger = open(other);
  EXPECT_FALSE(stranger->unprotect(*first->protect("x", "k"), "k"));

  // A damaged key is kept beside for a look and a new one takes its place: later values can
  // be sealed again, and nothing sealed under the old key opens.
  const auto sealed = *first->protect("x", "k");
  testing_support::write_file(key, "short");
  auto renewed = platform::open_user_protector(sandbox.app_data_dir());
  ASSERT_TRUE(renewed);
  EXPECT_EQ(testing_support::read_file(sandbox.app_data_dir() / "store.key.damaged"), "short");
  EXPECT_FALSE((*renewed)->unprotect(sealed, "k"));
  check_sealing(**renewed, *open(sandbox));
}

// Run by the ctest entry that starts a session bus with a keyring (with-secret-service.sh).
TEST(UserProtectSecretService, TheKeyStaysInTheSecretService) {
  if (!std::getenv("NORTWICK_TEST_SECRET_SERVICE")) GTEST_SKIP() << "needs a session keyring";
  Sandbox sandbox;
  auto first = open(sandbox);
  auto second = open(sandbox);
  ASSERT_TRUE(first && second);
  check_sealing(*first, *second);
  EXPECT_FALSE(std::filesystem::exists(sandbox.app_data_dir() / "store.key"));
}

}  // namespace
