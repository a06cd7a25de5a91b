// A session user named by a registration proof that the openssl command line signed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Base64.h"
#include "OpensslSigner.h"
#include "SessionUserTestSupport.h"

namespace {

using mx::auth::SessionIdentity;
using mx::test::OpensslSigner;
using nlohmann::json;

class SessionUserProofPeerTest : public server_api_test::SessionUserFixture {
 public:
  void SetUp() override {
    MX_SKIP_WITHOUT_PROGRAM("openssl");
    SessionUserFixture::SetUp();
    signer = std::make_unique<OpensslSigner>();
    api->setRegistrationProofKeys({{"svc-2026", signer->publicKey(), true}});
  }
  std::string proof(const std::string& uid, int64_t expiresIn) {
    const json header = {{"alg", "EdDSA"}, {"kid", "svc-2026"}};
    const json claims = {{"sub", uid},
                         {"email", "Alice@Example.com"},
                         {"provider", "password"},
                         {"jti", "proof-" + uid},
                         {"iat", nowSeconds - 10},
                         {"exp", nowSeconds + expiresIn}};
    return signer->token(header.dump(), claims.dump());
  }
  std::unique_ptr<OpensslSigner> signer;
};

TEST_F(SessionUserProofPeerTest, OnlyAGoodProofForTheSameAccountNamesIt) {
  const std::string good = proof("u1", 600);
  std::string signature = *decodeBase64Url(good.substr(good.rfind('.') + 1));
  signature[17] = char(signature[17] ^ 0x04);
  const std::string flipped = good.substr(0, good.rfind('.') + 1) + encodeBase64Url(signature);
  struct Case {
    const char* name;
    std::string token;
    const char* outcome;
  };
  const Case cases[] = {
      {"one signature bit flipped", flipped, "session_user_unverified"},
      {"expired", proof("u1", -1), "session_user_unverified"},
      {"a proof of another uid", proof("u2", 600), "session_user_unverified"},
      {"a good proof", proof("u1", 600), "User updated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const std::string result =
        outcome({{"id", "u1"}, {"email", "alice@example.com"}, {"registrationProof", c.token}});
    EXPECT_EQ(result, c.outcome);
    const bool accepted = result == "User updated";
    const SessionIdentity holder =
        accepted ? SessionIdentity{"u1", "alice@example.com", false} : SessionIdentity{};
    EXPECT_EQ(lock.holder(), holder);
    EXPECT_EQ(session->sessionUser().userId, accepted ? "u1" : "");
  }
  // The proof made the account this session's: it is named again without one.
  EXPECT_EQ(outcome({{"id", "u1"}}), "User updated");
}

TEST_F(SessionUserProofPeerTest, AProofRefusedByTheLockLeavesNoVerifiedAccount) {
  lock.acquire({"u7", "other@example.com", false}, true);
  EXPECT_EQ(
      outcome(
          {{"id", "u1"}, {"email", "alice@example.com"}, {"registrationProof", proof("u1", 600)}}),
      "SessionLockedError");
  lock.release(lock.holder());
  EXPECT_EQ(outcome({{"id", "u1"}, {"email", "alice@example.com"}}), "session_user_unverified");
  EXPECT_EQ(session->sessionUser().userId, "");
}

}  // namespace
