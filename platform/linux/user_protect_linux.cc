/*
 * Seals short texts for one user with AES-256-GCM and opens them again. The key comes from a key
 * file in the data folder or from the Secret Service, and is settled once, when the protector is
 * opened. Each sealed value is base64 text over the nonce, the ciphertext and the tag, in that
 * order. The caller's label is authenticated but not stored, so opening a value needs the same
 * label that sealed it.
 */
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "base/logger.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/user_protect.h"

namespace platform {
namespace {

constexpr std::size_t kKeyBytes = 32;
// 12 bytes is the default GCM nonce length in OpenSSL, so neither direction sets a length. Another
// size here would need an explicit call in both.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr const char* kKeyFileName = "store.key";

std::string base64_encode(std::string_view bytes) {
  // Every started group of 3 bytes becomes 4 characters: a 32-byte key gives 4 * (34 / 3) = 44.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

base::Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return base::fail("invalid base64 text");
  std::string out(3 * text.size() / 4, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return base::fail("invalid base64 text");
  // EVP_DecodeBlock counts padding as decoded zero bytes, so each '=' takes one byte off. "QQ=="
  // decodes to n = 3 and ends as 1 byte.
  std::size_t size = static_cast<std::size_t>(n);
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() > 1 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

// Frees the context on every return path. get() is null when the allocation failed, which both
// users check before their first EVP call.
class CipherContext {
 public:
  CipherContext() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx_); }
  EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

class KeyFileProtector final : public UserProtector {
 public:
  explicit KeyFileProtector(std::string key) : key_(std::move(key)) {}

  base::Result<std::string> protect(std::string_view plain, std::string_view label) override {
    // A fresh nonce for each call: repeating one under the same key would break GCM's secrecy and
    // its authentication.
    unsigned char nonce[kNonceBytes];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return base::fail("no random bytes available");
    CipherContext ctx;
    std::string sealed(reinterpret_cast<const char*>(nonce), sizeof nonce);
    // Sized up front because the cipher writes in place behind the nonce. 5 bytes of plain text
    // take 12 + 5 + 16 = 33 bytes, or 44 characters of base64.
    sealed.resize(kNonceBytes + plain.size() + kTagBytes);
    auto* out = reinterpret_cast<unsigned char*>(sealed.data()) + kNonceBytes;
    int length = 0;
    // The order is fixed: the label goes in first, with a null output marking it as authenticated
    // data, then the text, and the tag exists only after the final call. GCM does not pad, so the
    // ciphertext is as long as the plain text and the tag starts at out + plain.size().
    if (!ctx.get() ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_bytes(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &length, as_bytes(label),
                          static_cast<int>(label.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out, &length, as_bytes(plain),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out + plain.size()) != 1) {
      return base::fail("encryption failed");
    }
    return base64_encode(sealed);
  }

  base::Result<std::string> unprotect(std::string_view text, std::string_view label) override {
    auto sealed = base64_decode(text);
    if (!sealed) return base::fail(sealed.error());
    // Keeps the subtraction below from wrapping around. Exactly 28 bytes is valid: it is a sealed
    // empty text.
    if (sealed->size() < kNonceBytes + kTagBytes)
      return base::fail("the sealed value is too short");
    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed->data());
    const std::size_t cipher_size = sealed->size() - kNonceBytes - kTagBytes;
    std::string plain(cipher_size, '\0');
    CipherContext ctx;
    int length = 0;
    std::string tag = sealed->substr(kNonceBytes + cipher_size);
    // Mirrors protect(). The tag must be set before the final call, which checks it; until that
    // succeeds, plain holds unverified bytes and must not be returned.
    if (!ctx.get() ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_bytes(), bytes) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &length, as_bytes(label),
                          static_cast<int>(label.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                          bytes + kNonceBytes, static_cast<int>(cipher_size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + length,
                            &length) != 1) {
      // A different key, a different label and altered bytes all end here and cannot be told
      // apart.
      return base::fail("the sealed value does not verify");
    }
    return plain;
  }

 private:
  static const unsigned char* as_bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
  }
  const unsigned char* key_bytes() const {
    return reinterpret_cast<const unsigned char*>(key_.data());
  }

  // Must hold exactly kKeyBytes bytes: OpenSSL gets only a pointer and reads 32 bytes from it.
  // load_or_create_key() returns no other size.
  std::string key_;
};

// The folder attribute is what tells one data folder's key from another's. It is compared as text,
// so the same folder under another spelling finds no key.
const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "com.tidemark.desktop.StoreKey",
      SECRET_SCHEMA_NONE,
      {{"folder", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

void log_secret_service(const std::string& text) {
  base::log::warn(base::log::kTargetLib, "[store] Secret Service: " + text);
}

// The key kept by the Secret Service for this data folder, created there when it has none.
// Nothing when no Secret Service answers; the key file is used then.
std::optional<std::string> secret_service_key(const std::filesystem::path& dir) {
  // Without a session bus there is nobody to ask, and asking would try to start one.
  auto bus = get_env("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || bus->empty()) return std::nullopt;
  const std::string folder = dir.string();
  GError* error = nullptr;
  gchar* found =
      secret_password_lookup_sync(key_schema(), nullptr, &error, "folder", folder.c_str(), nullptr);
  // A null result means "no such key" only when error is unset. A failed lookup must not go on to
  // create a key, which could replace one that exists.
  if (error != nullptr) {
    log_secret_service(error->message);
    g_error_free(error);
    return std::nullopt;
  }
  if (found != nullptr) {
    auto key = base64_decode(found);
    secret_password_free(found);
    if (key && key->size() == kKeyBytes) return std::move(*key);
    log_secret_service("the stored key is damaged");
    return std::nullopt;
  }
  std::string key(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeyBytes) != 1) {
    return std::nullopt;
  }
  const std::string label = "Tidemark store key (" + folder + ")";
  // The service keeps the key as a text password, hence base64; the key file holds the raw bytes.
  const std::string encoded = base64_encode(key);
  if (!secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                  encoded.c_str(), nullptr, &error, "folder", folder.c_str(),
                                  nullptr)) {
    log_secret_service(error ? error->message : "the key could not be stored");
    g_clear_error(&error);
    return std::nullopt;
  }
  // Returned only once the service has stored it, so nothing is sealed under a key that would be
  // lost on exit.
  return key;
}

// A key file already there wins: values sealed under it must stay readable. Otherwise the
// Secret Service keeps the key when one answers, else a new key file does.
base::Result<std::string> load_or_create_key(const std::filesystem::path& dir) {
  const auto path = dir / kKeyFileName;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that exists but cannot be opened stops here, so an unreadable key is not taken for a
    // damaged one and renamed.
    if (!in.good() && !in.eof()) return base::fail("cannot read " + path.string());
    if (key.size() == kKeyBytes) return key;
    // A damaged key cannot open anything sealed under it, and would keep every later value
    // from being sealed: it is kept beside for a look, and a new key takes its place (what
    // the old one sealed is then reported unreadable by the store).
    auto kept = path;
    kept += ".damaged";
    std::filesystem::rename(path, kept, ec);
    if (ec) return base::fail("the key file " + path.string() + " is damaged");
  }
  if (auto kept = secret_service_key(dir)) return std::move(*kept);
  if (auto made = create_private_dirs(dir); !made) return base::fail(made.error());
  std::string key(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeyBytes) != 1) {
    return base::fail("no random bytes available");
  }
  // Written before it is returned, for the same reason as in secret_service_key(): a failed write
  // yields an error, not a key that lasts for one run.
  if (auto written = write_private_file_atomic(path, key); !written) {
    return base::fail(written.error());
  }
  return key;
}

}  // namespace

base::Result<std::unique_ptr<UserProtector>> open_user_protector(
    const std::filesystem::path& app_data_dir) {
  auto key = load_or_create_key(app_data_dir);
  if (!key) return base::fail(key.error());
  return std::unique_ptr<UserProtector>(std::make_unique<KeyFileProtector>(std::move(*key)));
}

}  // namespace platform
