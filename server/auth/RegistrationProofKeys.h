#pragma once

// The public keys that registration proofs are checked with: a built-in list (empty: no key of
// the online service is known to this build) and the keys of
// data/auth/registration-proof-keys.json beside the program:
//
//   {"keys": [{"kid": "2026-01", "publicKey": "<base64url of 32 bytes>", "active": true}]}

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "RegistrationProof.h"

namespace mx::auth {

inline constexpr size_t kMaxRegistrationProofKeyFileBytes = 1024 * 1024;

struct RegistrationProofKeyList {
  std::vector<RegistrationProofKey> keys;
  // One text per entry skipped, or one for a document that could not be read at all.
  std::vector<std::string> problems;
};

// Every entry with a non-empty "kid" text, a "publicKey" that decodes to 32 bytes and a
// boolean "active"; other entries, and repeats of a kid, are skipped with a problem each.
RegistrationProofKeyList parseRegistrationProofKeys(std::string_view text);
// The keys of `file`; a missing file gives none, other problems are logged as warnings.
std::vector<RegistrationProofKey> loadRegistrationProofKeys(const std::filesystem::path& file);
std::filesystem::path registrationProofKeyFile();
// The built-in keys followed by those of the key file beside the program.
std::vector<RegistrationProofKey> registrationProofKeys();

}  // namespace mx::auth
