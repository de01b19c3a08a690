// Strict base64 and Ed25519 verification.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/base64.h"
#include "base/ed25519.h"

namespace {

TEST(Base64Test, DecodesOnlyCanonicalPaddedText) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg", std::nullopt},        // padding left out
      {"Zg=", std::nullopt},       // short padding
      {"Zh==", std::nullopt},      // unused bits set
      {"Zm9=", std::nullopt},      // unused bits set
      {"Zm9v\n", std::nullopt},    // line break
      {"Zm 9v", std::nullopt},     // white space
      {"Zm9-", std::nullopt},      // URL-safe alphabet
      {"Z===", std::nullopt},      // too much padding
      {"Zg==Zg==", std::nullopt},  // padding inside
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::base64_decode_strict(c.text), c.decoded) << c.text;
  }
  EXPECT_EQ(base::base64_encode("fo"), "Zm8=");
}

class Ed25519Test : public ::testing::Test {
 protected:
  void SetUp() override {
    unsigned char seed[32];
    ASSERT_EQ(RAND_bytes(seed, sizeof seed), 1);
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    ASSERT_NE(key_, nullptr);
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key_, raw, &length), 1);
    public_key_.assign(reinterpret_cast<char*>(raw), length);
  }
  void TearDown() override { EVP_PKEY_free(key_); }

  std::string sign(const std::string& message) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    EXPECT_EQ(EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_), 1);
    EXPECT_EQ(
        EVP_DigestSign(context, signature, &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()),
        1);
    EVP_MD_CTX_free(context);
    return std::string(reinterpret_cast<char*>(signature), length);
  }

  EVP_PKEY* key_ = nullptr;
  std::string public_key_;
};

TEST_F(Ed25519Test, VerifiesExactlyTheSignedMessage) {
  const std::string signature = sign("message");
  EXPECT_TRUE(base::ed25519_verify(public_key_, "message", signature));
  EXPECT_FALSE(base::ed25519_verify(public_key_, "messagE", signature));
  std::string flipped = signature;
  flipped[5] ^= 1;
  EXPECT_FALSE(base::ed25519_verify(public_key_, "message", flipped));
  EXPECT_FALSE(base::ed25519_verify(public_key_, "message", signature.substr(0, 63)));
  EXPECT_FALSE(base::ed25519_verify(public_key_.substr(1), "message", signature));
}

TEST_F(Ed25519Test, RefusesAnSHalfNotBelowTheGroupOrder) {
  // S + L verifies the same equation, but only S below L is a valid encoding.
  constexpr std::array<unsigned, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                               0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                               0,    0,    0,    0,    0,    0,    0,    0,
                                               0,    0,    0,    0,    0,    0,    0,    0x10};
  std::string signature = sign("message");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(signature[32 + i]) + kOrder[i] + carry;
    signature[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  EXPECT_FALSE(base::ed25519_verify(public_key_, "message", signature));
}

TEST(Ed25519KeyEncodingTest, ANonCanonicalKeyDoesNotDecode) {
  // p + 1 reduces to 1, the identity: the signature that every message has under the identity
  // would verify under this second encoding of it.
  std::string above_p(32, '\xFF');
  above_p[31] = '\x7F';
  std::string identity(32, '\0');
  identity[0] = 1;
  const std::string trivial = identity + std::string(32, '\0');
  for (unsigned char low : {0xEE, 0xED, 0xFF}) {
    above_p[0] = static_cast<char>(low);
    EXPECT_FALSE(base::ed25519_verify(above_p, "any message", trivial)) << int(low);
  }
  // x = 0 with the sign bit set: the identity and (0, -1) written as if x were negative.
  std::string negative_identity = identity;
  negative_identity[31] = '\x80';
  std::string negative_minus_one(32, '\xFF');
  negative_minus_one[0] = '\xEC';
  EXPECT_FALSE(base::ed25519_verify(negative_identity, "any message", trivial));
  EXPECT_FALSE(base::ed25519_verify(negative_minus_one, "any message", trivial));
  // Their canonical forms still decode.
  EXPECT_TRUE(base::ed25519_verify(identity, "any message", trivial));
}

TEST(Ed25519SmallOrderTest, SmallOrderKeyAndRAreNotRefusedOnTheirOwn) {
  // The identity point as key and as R with S = 0 satisfies [S]B = R + [k]A for any message.
  std::string identity(32, '\0');
  identity[0] = 1;
  const std::string signature = identity + std::string(32, '\0');
  EXPECT_TRUE(base::ed25519_verify(identity, "any message", signature));
}

}  // namespace
