// The owner lock's name must come out the same in the client and the guard on every host:
// these vectors run in the Linux and in the Windows build.
#include <gtest/gtest.h>

#include <string>

#include "base/sha256.h"
#include "base/text.h"
#include "base/unicode_case.h"
#include "proxy_common/owner_lock.h"

namespace {

struct Vector {
  const char* path;
  const char* lower;
  const char* digest;  // SHA-256 of the lower-cased UTF-8
};

constexpr Vector kVectors[] = {
    {"/Data/ÄÖ/Proxy-Owner.json", "/data/äö/proxy-owner.json",
     "2d4346ed1a89a9cf118e6b2e49b01d5a71b5aaeaeddf7b68e174ebc964d3cb3f"},
    // A capital sigma at the end of a word takes the final form.
    {"C:\\Users\\ΟΔΟΣ\\AppData", "c:\\users\\οδος\\appdata",
     "0993edfd40072a00f0ae6cfb2fd610055937923fbe2558b416a45c55d400c01f"},
    {"ΣΑΣ Σ", "σας σ", "1d7205a4d877f4496c31908e9f63a206eacc82db56868d0460be7587dcf34930"},
    // Dotted capital I lowers to two code points.
    {"İstanbul", "i̇stanbul", "4a4df120f7d1f3c286f58651abfcec2aade892ace635f96f02b946c96e6e1f86"},
    {"ǅ Ⅻ Ⓐ", "ǆ ⅻ ⓐ", "33542b01c2e976eab7b3e03a52c5ade2c26c6646e5c62a24cf1fc939ac873f33"},
    {"𐐀𞤀", "𐐨𞤢", "0298124e7693a1c2d77470a1e2ed0c6baa7c9be906e555885b8374d6baf55610"},
    {"ẞ Ω K Å", "ß ω k å", "f2aa49de100b954b46a0f6ef14361e0a12c49284017c8a8d128a59139fc7749c"},
    {"日本語", "日本語", "77710aedc74ecfa33685e33a6c7df5cc83004da1bdcef7fb280f5c2b2e97e0a5"},
};

TEST(OwnerLockNameVectors, SameNameOnEveryHost) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.path);
    EXPECT_EQ(base::unicode_lower(v.path), v.lower);
    EXPECT_EQ(proxy_common::owner_lock_name(base::path_from_os_text(v.path)),
              std::string("Local\\Tidemark-ProxyOwner-") + v.digest);
  }
}

TEST(OwnerLockNameVectors, Sha256KnownAnswers) {
  EXPECT_EQ(base::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 and 64 bytes: the padding spills into a second block.
  EXPECT_EQ(base::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(base::sha256_hex(std::string(64, 'a')),
            "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
  EXPECT_EQ(base::sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
