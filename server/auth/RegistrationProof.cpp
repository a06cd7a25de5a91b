#include "RegistrationProof.h"

#include <openssl/evp.h>

#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "Base64.h"
#include "BoundedJson.h"
#include "EmailAddress.h"

using nlohmann::json;

namespace mx::auth {

namespace {

struct PublicKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

RegistrationProofResult refused(const char* reason) {
  RegistrationProofResult result;
  result.reason = reason;
  return result;
}

// A base64url part holding a JSON object, or nothing.
std::optional<json> objectPart(std::string_view part) {
  const std::optional<std::string> bytes = decodeBase64Url(part);
  if (!bytes) return std::nullopt;
  json document = mx::parseJsonOrDiscarded(*bytes);
  if (!document.is_object()) return std::nullopt;
  return document;
}

bool verifySignature(const std::string& publicKey, std::string_view signingInput,
                     const std::string& signature) {
  if (publicKey.size() != kRegistrationProofPublicKeyBytes) return false;
  std::unique_ptr<EVP_PKEY, PublicKeyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
      publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (!key || !context) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(),
                          reinterpret_cast<const unsigned char*>(signingInput.data()),
                          signingInput.size()) == 1;
}

std::optional<std::string> textClaim(const json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<int64_t> secondsClaim(const json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const uint64_t value = it->get<uint64_t>();
    if (value > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(value);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

}  // namespace

RegistrationProofResult verifyRegistrationProof(const std::vector<RegistrationProofKey>& keys,
                                                std::string_view proof, int64_t nowSeconds) {
  try {
    if (proof.size() > kMaxRegistrationProofBytes) return refused("malformed");
    const size_t firstDot = proof.find('.');
    const size_t secondDot =
        firstDot == std::string_view::npos ? firstDot : proof.find('.', firstDot + 1);
    if (secondDot == std::string_view::npos ||
        proof.find('.', secondDot + 1) != std::string_view::npos)
      return refused("malformed");
    const std::string_view headerPart = proof.substr(0, firstDot);
    const std::string_view claimsPart = proof.substr(firstDot + 1, secondDot - firstDot - 1);
    const std::optional<json> header = objectPart(headerPart);
    const std::optional<json> claims = objectPart(claimsPart);
    const std::optional<std::string> signature = decodeBase64Url(proof.substr(secondDot + 1));
    if (!header || !claims || !signature) return refused("malformed");
    // Only Ed25519, and no extension that would change what the signature covers.
    auto alg = header->find("alg");
    auto kid = header->find("kid");
    if (alg == header->end() || *alg != "EdDSA" || kid == header->end() || !kid->is_string() ||
        header->contains("crit"))
      return refused("malformed");

    const std::string keyId = kid->get<std::string>();
    const RegistrationProofKey* key = nullptr;
    for (const RegistrationProofKey& candidate : keys)
      if (candidate.active && candidate.kid == keyId) {
        key = &candidate;
        break;
      }
    if (key == nullptr) return refused("unknown_key");
    if (!verifySignature(key->publicKey, proof.substr(0, secondDot), *signature))
      return refused("invalid_signature");

    const std::optional<std::string> uid = textClaim(*claims, "sub");
    const std::optional<std::string> email = textClaim(*claims, "email");
    const std::optional<std::string> provider = textClaim(*claims, "provider");
    const std::optional<std::string> proofId = textClaim(*claims, "jti");
    const std::optional<int64_t> issuedAt = secondsClaim(*claims, "iat");
    const std::optional<int64_t> expiresAt = secondsClaim(*claims, "exp");
    if (!uid || !email || !provider || !proofId || !issuedAt || !expiresAt)
      return refused("wrong_claims");
    const std::string normalizedEmail = normalizeEmail(*email);
    if (normalizedEmail.empty() || (*provider != "password" && *provider != "google"))
      return refused("wrong_claims");
    // Compared as differences of values known to be in range, so no sum can overflow.
    if (*issuedAt > nowSeconds &&
        uint64_t(*issuedAt) - uint64_t(nowSeconds) > uint64_t(kMaxProofIssuedAheadSeconds))
      return refused("wrong_claims");
    if (*expiresAt > *issuedAt &&
        uint64_t(*expiresAt) - uint64_t(*issuedAt) > uint64_t(kMaxProofLifetimeSeconds))
      return refused("wrong_claims");
    if (*expiresAt <= nowSeconds) return refused("expired");

    RegistrationProofResult result;
    result.valid = true;
    result.uid = *uid;
    result.email = normalizedEmail;
    result.provider = *provider;
    result.proofId = *proofId;
    return result;
  } catch (const std::exception&) {
    // Nothing above should throw; a proof that makes it is refused rather than let through.
    return refused("malformed");
  }
}

}  // namespace mx::auth
