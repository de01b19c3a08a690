#include "platform/user_protect.h"

#include <windows.h>
// clang-format off
#include <dpapi.h>
// clang-format on

#include "base/base64.h"
#include "platform/os_error.h"

// DPAPI seals for the current user; the label goes in as the extra entropy, so a sealed text
// opens only with the label it was sealed under. No key of ours is kept anywhere.

namespace platform {
namespace {

DATA_BLOB blob_of(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

std::string take_blob(DATA_BLOB& blob) {
  std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  LocalFree(blob.pbData);
  return bytes;
}

class DpapiProtector final : public UserProtector {
 public:
  base::Result<std::string> protect(std::string_view plain, std::string_view label) override {
    DATA_BLOB in = blob_of(plain);
    DATA_BLOB entropy = blob_of(label);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
      return base::fail(last_os_error_text());
    }
    return base::base64_encode(take_blob(out));
  }

  base::Result<std::string> unprotect(std::string_view sealed, std::string_view label) override {
    auto bytes = base::base64_decode_strict(sealed);
    if (!bytes) return base::fail("invalid base64 text");
    DATA_BLOB in = blob_of(*bytes);
    DATA_BLOB entropy = blob_of(label);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
      return base::fail(last_os_error_text());
    }
    return take_blob(out);
  }
};

}  // namespace

base::Result<std::unique_ptr<UserProtector>> open_user_protector(const std::filesystem::path&) {
  return std::unique_ptr<UserProtector>(std::make_unique<DpapiProtector>());
}

}  // namespace platform
