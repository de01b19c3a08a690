#pragma once
// Ed25519 signature verification (pure Ed25519: no context, no pre-hashing).

#include <string_view>

namespace base {

// True only when `signature` (64 bytes) verifies `message` under the 32-byte encoded public
// key. A key that does not decode, or a signature whose S half is not below the group order,
// never verifies; small-order keys and R values are not refused on their own.
bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature);

}  // namespace base
