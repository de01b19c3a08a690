/*
 * Checks a package in two layers: its bytes against a minisign signature, then that signature
 * together with its trusted comment, both under one Ed25519 key. minisign_verify reads the key
 * through read_public_key, takes the signature file apart by line position, and calls blake2b_512
 * only when the signature's algorithm mark asks for it. Lengths and marks are checked before
 * Ed25519 sees the bytes they describe, and the first failure ends the check with its reason. No
 * state is kept between calls.
 */
#include "shell/updater/minisign.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/ed25519.h"

namespace shell::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kAlgorithmPlain = "Ed";
constexpr std::string_view kAlgorithmHashed = "ED";
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

// The views point into `text`, which must outlive them. An empty line in the middle is kept, since
// signature lines are found by position, but a final newline adds none: "a\r\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct PublicKey {
  std::string key_id;
  std::string key;
};

base::Result<PublicKey> read_public_key(std::string_view file) {
  std::optional<std::string_view> key_line;
  for (std::string_view line : lines_of(file)) {
    // Skipping comments and blank lines lets a whole key file and a bare key line both work.
    if (line.empty() || line.starts_with(kUntrustedPrefix)) continue;
    key_line = line;
    break;
  }
  if (!key_line) return base::fail("the public key has no key line");
  std::optional<std::string> raw = base::base64_decode_strict(*key_line);
  // The mark, the key id and the key make 2 + 8 + 32 = 42 bytes; the exact length keeps the substr
  // calls below in range.
  if (!raw || raw->size() != 2 + kKeyIdBytes + kPublicKeyBytes) {
    return base::fail("the public key is not a minisign key");
  }
  // A key carries the plain mark even when its signatures are of the hashed form.
  if (std::string_view(*raw).substr(0, 2) != kAlgorithmPlain) {
    return base::fail("the public key's algorithm is not supported");
  }
  return PublicKey{raw->substr(2, kKeyIdBytes), raw->substr(2 + kKeyIdBytes)};
}

std::optional<std::string> blake2b_512(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestInit_ex(context.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

}  // namespace

base::Status minisign_verify(std::string_view public_key_file, std::string_view signature_file,
                             std::string_view data) {
  base::Result<PublicKey> key = read_public_key(public_key_file);
  if (!key) return base::fail(key.error());

  const std::vector<std::string_view> lines = lines_of(signature_file);
  // The lines are, in order, untrusted comment, signature, trusted comment and global signature;
  // further lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return base::fail("the signature is not a minisign signature");
  }
  std::optional<std::string> signature = base::base64_decode_strict(lines[1]);
  if (!signature || signature->size() != 2 + kKeyIdBytes + kSignatureBytes) {
    return base::fail("the signature is not a minisign signature");
  }
  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  const std::string key_id = signature->substr(2, kKeyIdBytes);
  const std::string signature_bytes = signature->substr(2 + kKeyIdBytes);
  // The id only tells which key was used, for a clearer error; the proof is the Ed25519 check
  // below.
  if (key_id != key->key_id) return base::fail("the signature was made with another key");

  std::string message;
  if (algorithm == kAlgorithmHashed) {
    std::optional<std::string> digest = blake2b_512(data);
    if (!digest) return base::fail("the package could not be hashed");
    message = std::move(*digest);
  } else if (algorithm == kAlgorithmPlain) {
    message = std::string(data);
  } else {
    return base::fail("the signature's algorithm is not supported");
  }
  if (!base::ed25519_verify(key->key, message, signature_bytes)) {
    return base::fail("the signature does not match the package");
  }

  // The global signature covers the 64 signature bytes followed by the comment without its prefix,
  // so a comment cannot be moved to another signature.
  const std::string_view trusted_comment = lines[2].substr(kTrustedPrefix.size());
  std::optional<std::string> global = base::base64_decode_strict(lines[3]);
  if (!global || global->size() != kSignatureBytes ||
      !base::ed25519_verify(key->key, signature_bytes + std::string(trusted_comment), *global)) {
    return base::fail("the signature's trusted comment does not verify");
  }
  return base::ok();
}

}  // namespace shell::updater
