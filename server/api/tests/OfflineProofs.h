#pragma once

// Registration proofs for the offline-account tests, signed by the openssl command line under
// the test key "svc-test".

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "OpensslSigner.h"

namespace server_api_test {

inline constexpr const char* kTestProofKid = "svc-test";

struct ProofClaims {
  std::string uid;
  std::string email;
  std::string provider = "password";
  std::string proofId;
};

inline std::string signedProof(const mx::test::OpensslSigner& signer, const ProofClaims& claims,
                               int64_t nowSeconds) {
  const nlohmann::json header = {{"alg", "EdDSA"}, {"kid", kTestProofKid}};
  const nlohmann::json body = {
      {"sub", claims.uid},
      {"email", claims.email},
      {"provider", claims.provider},
      {"jti", claims.proofId.empty() ? "jti-" + claims.uid : claims.proofId},
      {"iat", nowSeconds - 5},
      {"exp", nowSeconds + 600}};
  return signer.token(header.dump(), body.dump());
}

}  // namespace server_api_test
