#include "base/ed25519.h"

#include <openssl/evp.h>

#include <memory>

namespace base {

namespace {

// RFC 8032 refuses two kinds of encoding that the library accepts: a y not below
// p = 2^255 - 19 (y is the low 255 bits, little-endian), which the library reduces, and the
// sign bit set on a point whose x is 0 (y = 1 or y = p - 1). Both are second encodings of
// small-order points, under which a trivial signature verifies for any message.
bool canonical_point_encoding(std::string_view encoded) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(encoded[i]); };
  bool all_ones_between = true;  // bytes 1 to 30 all 0xFF
  bool zeros_between = true;     // bytes 1 to 30 all 0
  for (std::size_t i = 1; i < 31; ++i) {
    all_ones_between = all_ones_between && byte(i) == 0xFF;
    zeros_between = zeros_between && byte(i) == 0;
  }
  const unsigned top = byte(31) & 0x7F;
  const bool sign = (byte(31) & 0x80) != 0;
  if (all_ones_between && top == 0x7F && byte(0) >= 0xED) return false;  // y >= p
  const bool y_is_one = zeros_between && top == 0 && byte(0) == 1;
  const bool y_is_minus_one = all_ones_between && top == 0x7F && byte(0) == 0xEC;
  return !(sign && (y_is_one || y_is_minus_one));
}

}  // namespace

bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  if (!canonical_point_encoding(public_key)) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace base
