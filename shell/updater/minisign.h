#pragma once
// Minisign signatures: the public key and signature files of the minisign tool, checked with
// Ed25519 over the data itself or over its BLAKE2b-512 hash (the prehashed form).

#include <string>
#include <string_view>

#include "base/result.h"

namespace shell::updater {

// Checks `signature_file` (the text of a ".minisig" file) over `data` against `public_key_file`
// (the text of a minisign public key file, or its key line alone). Both the signature and the
// trusted comment's global signature must verify, under the key whose id the signature names.
base::Status minisign_verify(std::string_view public_key_file, std::string_view signature_file,
                             std::string_view data);

}  // namespace shell::updater
