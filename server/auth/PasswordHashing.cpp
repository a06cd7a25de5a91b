#include "PasswordHashing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <optional>
#include <stdexcept>

#include "Base64.h"

namespace mx::auth {

namespace {

using Key = std::array<unsigned char, kPasswordKeyBytes>;

bool deriveKey(std::string_view password, std::string_view salt, int64_t iterations, Key& key) {
  return PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                           int(iterations), EVP_sha256(), int(key.size()), key.data()) == 1;
}

}  // namespace

// Fixed texts of the right shapes, so the dummy check runs every step of a real one.
const StoredPassword& dummyStoredPassword() {
  static const StoredPassword dummy{
      kPasswordAlgorithm, encodeBase64(std::string(kPasswordKeyBytes, '\x5a')),
      encodeBase64(std::string(kPasswordSaltBytes, '\xa5')), kPasswordIterations};
  return dummy;
}

StoredPassword hashPassword(std::string_view password) {
  if (password.size() > size_t(INT32_MAX)) throw std::length_error("Password too long");
  std::string salt(kPasswordSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), int(salt.size())) != 1)
    throw std::runtime_error("Failed to generate a password salt");
  Key key;
  if (!deriveKey(password, salt, kPasswordIterations, key))
    throw std::runtime_error("Failed to hash the password");
  StoredPassword stored{
      kPasswordAlgorithm,
      encodeBase64(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())),
      encodeBase64(salt), kPasswordIterations};
  OPENSSL_cleanse(key.data(), key.size());
  return stored;
}

bool verifyPassword(std::string_view password, const StoredPassword& stored) {
  if (stored.algorithm != kPasswordAlgorithm) return false;
  if (stored.iterations < kMinPasswordIterations || stored.iterations > kMaxPasswordIterations)
    return false;
  if (password.size() > size_t(INT32_MAX)) return false;
  const std::optional<std::string> salt = decodeBase64(stored.salt);
  const std::optional<std::string> expected = decodeBase64(stored.hash);
  if (!salt || salt->size() != kPasswordSaltBytes || !expected ||
      expected->size() != kPasswordKeyBytes)
    return false;
  Key key;
  if (!deriveKey(password, *salt, stored.iterations, key)) return false;
  const bool same = CRYPTO_memcmp(key.data(), expected->data(), key.size()) == 0;
  OPENSSL_cleanse(key.data(), key.size());
  return same;
}

void runDummyPasswordVerification() {
  // The result is of no use; the time it takes is the point.
  (void)verifyPassword("dummy password", dummyStoredPassword());
}

}  // namespace mx::auth
