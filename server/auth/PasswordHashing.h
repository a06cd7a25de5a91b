#pragma once

// Salted password hashes of offline accounts: PBKDF2-HMAC-SHA256 with Base64 texts.

#include <cstdint>
#include <string>
#include <string_view>

namespace mx::auth {

inline constexpr const char* kPasswordAlgorithm = "pbkdf2-hmac-sha256";
inline constexpr int64_t kPasswordIterations = 600000;
inline constexpr size_t kPasswordSaltBytes = 16;
inline constexpr size_t kPasswordKeyBytes = 32;
// A stored count outside these bounds was not written by us: too few would weaken the check,
// too many would stall it.
inline constexpr int64_t kMinPasswordIterations = 100000;
inline constexpr int64_t kMaxPasswordIterations = 10000000;

struct StoredPassword {
  std::string algorithm;  // kPasswordAlgorithm; empty in a row that clears the password
  std::string hash;       // standard Base64 of the derived key
  std::string salt;       // standard Base64 of the salt
  int64_t iterations = 0;
  bool operator==(const StoredPassword&) const = default;
};

// A new random salt and the derived key. Throws std::runtime_error when no random bytes or
// no key can be had.
StoredPassword hashPassword(std::string_view password);
// Constant-time compare of the derived key. False for another algorithm, a count outside the
// bounds or texts that do not decode to a salt and key of the right sizes.
bool verifyPassword(std::string_view password, const StoredPassword& stored);
// A stored password of fixed texts in the default algorithm and count: verifying against it
// runs every step of a real check.
const StoredPassword& dummyStoredPassword();
// The work of one verifyPassword against dummyStoredPassword(), for callers that must take as
// long when there is no account to check.
void runDummyPasswordVerification();

}  // namespace mx::auth
