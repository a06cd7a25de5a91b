// verifyRegistrationProof on any token, and on tokens whose header and claims are any bytes but
// whose signature is right (signed here with a fixed key), so the claim checks are reached too.
// Every answer is one of the reasons, and a valid one carries the account in normal form.

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "Base64.h"
#include "EmailAddress.h"
#include "FuzzSupport.h"
#include "RegistrationProof.h"

namespace {

constexpr int64_t kNow = 1767225600;

struct Signer {
  EVP_PKEY* key = nullptr;
  std::vector<mx::auth::RegistrationProofKey> keys;
  Signer() {
    const unsigned char seed[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    unsigned char publicKey[32];
    size_t length = sizeof publicKey;
    EVP_PKEY_get_raw_public_key(key, publicKey, &length);
    keys = {{"k1", std::string(reinterpret_cast<char*>(publicKey), length), true},
            {"k0", std::string(32, '\x09'), false}};
  }
  std::string sign(const std::string& input) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char signature[64];
    size_t length = sizeof signature;
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(context, signature, &length,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(context);
    return std::string(reinterpret_cast<char*>(signature), length);
  }
};

const Signer& signer() {
  static const Signer instance;
  return instance;
}

void check(std::string_view token) {
  const auto result = mx::auth::verifyRegistrationProof(signer().keys, token, kNow);
  const std::string& reason = result.reason;
  MX_FUZZ_CHECK(result.valid == reason.empty());
  MX_FUZZ_CHECK(result.valid || reason == "malformed" || reason == "unknown_key" ||
                reason == "invalid_signature" || reason == "wrong_claims" || reason == "expired");
  if (!result.valid) {
    MX_FUZZ_CHECK(result.uid.empty() && result.email.empty() && result.proofId.empty());
    return;
  }
  MX_FUZZ_CHECK(token.size() <= mx::auth::kMaxRegistrationProofBytes);
  MX_FUZZ_CHECK(!result.uid.empty() && !result.proofId.empty() && !result.email.empty());
  MX_FUZZ_CHECK(result.email == mx::auth::normalizeEmail(result.email));
  MX_FUZZ_CHECK(result.provider == "password" || result.provider == "google");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = mx::fuzz::textOf(data, size);
  if (text.empty()) return 0;
  if (text[0] != 'S') {
    check(text);
    return 0;
  }
  // "S" header-bytes NUL claims-bytes: signed with the fixed key.
  const auto [header, claims] = mx::fuzz::splitAt(text.substr(1), '\0');
  const std::string input = encodeBase64Url(header) + "." + encodeBase64Url(claims);
  const std::string token = input + "." + encodeBase64Url(signer().sign(input));
  check(token);
  // Any change of the signed part that still reads is refused.
  std::string tampered = token;
  tampered[tampered.size() / 2] ^= 0x01;
  const auto result = mx::auth::verifyRegistrationProof(signer().keys, tampered, kNow);
  MX_FUZZ_CHECK(!result.valid || tampered == token);
  return 0;
}
