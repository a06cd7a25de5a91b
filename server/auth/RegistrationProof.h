#pragma once

// Registration proofs: compact JWS tokens (RFC 7515) that the online sign-in service signs
// with Ed25519 ("alg" "EdDSA", RFC 8037) after a successful online sign-in. Claims: "sub" (the
// account's uid), "email", "provider" ("password" or "google"), "jti" (the proof id), "iat"
// and "exp" (seconds since 1970).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mx::auth {

inline constexpr size_t kMaxRegistrationProofBytes = 8192;
inline constexpr size_t kRegistrationProofPublicKeyBytes = 32;
// A proof issued further ahead than this is not from a clock that merely runs fast.
inline constexpr int64_t kMaxProofIssuedAheadSeconds = 300;
inline constexpr int64_t kMaxProofLifetimeSeconds = 900;

struct RegistrationProofKey {
  std::string kid;
  std::string publicKey;  // the 32 raw bytes of an Ed25519 public key
  bool active = false;
};

struct RegistrationProofResult {
  bool valid = false;
  std::string uid;
  std::string email;  // normalised
  std::string provider;
  std::string proofId;
  // When not valid: "malformed", "unknown_key", "invalid_signature", "wrong_claims" or
  // "expired".
  std::string reason;
};

// Checks, in this order: the form (three base64url parts of at most 8 KiB, JSON objects, an
// EdDSA header with a "kid"), the key (an active one with that kid), the signature, the
// claims, the expiry. Never throws for any input.
RegistrationProofResult verifyRegistrationProof(const std::vector<RegistrationProofKey>& keys,
                                                std::string_view proof, int64_t nowSeconds);

}  // namespace mx::auth
