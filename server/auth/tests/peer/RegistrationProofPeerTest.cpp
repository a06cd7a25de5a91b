// Registration proofs signed by the openssl command line (Ed25519 keys from genpkey, signatures
// from pkeyutl -rawin), never by our code.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Base64.h"
#include "OpensslSigner.h"
#include "ProcessRunner.h"
#include "RegistrationProof.h"
#include "RegistrationProofKeys.h"

using mx::test::OpensslSigner;
using namespace mx::auth;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

// Leaves out "typ", so the valid proofs in these tests also show that it is not required. The
// default kid is the active one of SetUp.
json header(const std::string& kid = "svc-2026") { return {{"alg", "EdDSA"}, {"kid", kid}}; }

// Claims that pass: issued 10 s ago, 590 s left, a lifetime of 600 s. The e-mail has blanks and
// capitals on purpose, so that a test can see it come back normalised.
json claims() {
  return {{"sub", "uid-7"},         {"email", "  Alice@Example.COM "},
          {"provider", "password"}, {"jti", "proof-7"},
          {"iat", kNow - 10},       {"exp", kNow + 590}};
}

// Gives each test two fresh key pairs: signer_ stands behind the active kid and other_ behind the
// inactive one. Tokens signed by other_ are therefore genuine signatures, either under a kid that
// is switched off or under a kid that belongs to signer_.
class RegistrationProofPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_SKIP_WITHOUT_PROGRAM("openssl");
    signer_ = std::make_unique<OpensslSigner>();
    other_ = std::make_unique<OpensslSigner>();
    keys_ = {{"old-2025", other_->publicKey(), false}, {"svc-2026", signer_->publicKey(), true}};
  }
  // Verifies at the fixed kNow instead of the current time, so the tokens do not expire as the
  // calendar moves on.
  RegistrationProofResult check(const std::string& token) {
    return verifyRegistrationProof(keys_, token, kNow);
  }

  // Held by pointer because the OpensslSigner constructor already runs openssl, which has to wait
  // until SetUp has looked for the program. Its destructor deletes the key folder when the test
  // ends.
  std::unique_ptr<OpensslSigner> signer_;
  std::unique_ptr<OpensslSigner> other_;
  std::vector<RegistrationProofKey> keys_;
};

TEST_F(RegistrationProofPeerTest, AValidProofGivesTheAccountAndTheProofId) {
  for (const char* provider : {"password", "google"}) {
    json body = claims();
    body["provider"] = provider;
    const RegistrationProofResult result = check(signer_->token(header().dump(), body.dump()));
    EXPECT_TRUE(result.valid) << result.reason;
    EXPECT_EQ(result.uid, "uid-7");
    EXPECT_EQ(result.email, "alice@example.com");
    EXPECT_EQ(result.provider, provider);
    EXPECT_EQ(result.proofId, "proof-7");
    EXPECT_EQ(result.reason, "");
  }
}

TEST_F(RegistrationProofPeerTest, EachRefusalHasItsReason) {
  // A whole token with the reason it must give. The tokens are signed while the table is built,
  // which runs openssl for each signature.
  struct Case {
    const char* what;
    std::string token;
    const char* reason;  // "" for valid
  };
  // Returns the text of the good claims with one claim replaced, or removed when value is the
  // discarded marker. The remaining claims stay valid, so the changed one decides the outcome.
  auto with = [](const char* name, json value) {
    json body = claims();
    if (value.is_discarded()) {
      body.erase(name);
    } else {
      body[name] = std::move(value);
    }
    return body.dump();
  };
  // Marks "remove this claim". A null would not do, since that is an ordinary JSON value a claim
  // could hold.
  const json gone(json::value_t::discarded);
  const std::string good = signer_->token(header().dump(), claims().dump());
  std::string flipped = good;
  {
    // The bit is flipped in the decoded bytes and the result encoded again, so the token keeps its
    // form and length and is refused for its signature, not as malformed.
    std::string signature = *decodeBase64Url(good.substr(good.rfind('.') + 1));
    signature[17] = char(signature[17] ^ 0x04);
    flipped = good.substr(0, good.rfind('.') + 1) + encodeBase64Url(signature);
  }
  std::string otherClaims = good;
  {
    // The signed header and signature with other claims.
    const size_t first = good.find('.'), last = good.rfind('.');
    json body = claims();
    body["sub"] = "uid-8";
    // Keeps everything up to and including the first dot, and everything from the last dot on, so
    // just the middle part is exchanged under the old signature.
    otherClaims = good.substr(0, first + 1) + encodeBase64Url(body.dump()) + good.substr(last);
  }
  // The cases for limits come in pairs. iat may lie 300 s ahead but not 301, and with exp at kNow
  // + 900 the latter lives 599 s, so its lifetime cannot be the cause. exp minus iat may be 900 s,
  // not 901. The difference of the int64 extremes does not fit in int64, so it must be refused
  // without a plain subtraction. 2^63 is one more than int64 can hold and would turn negative if
  // converted. exp equal to kNow already counts as expired.
  const std::vector<Case> cases = {
      {"kid of no key", signer_->token(header("svc-2027").dump(), claims().dump()), "unknown_key"},
      {"kid of an inactive key", other_->token(header("old-2025").dump(), claims().dump()),
       "unknown_key"},
      {"one signature bit flipped", flipped, "invalid_signature"},
      {"claims changed after signing", otherClaims, "invalid_signature"},
      {"signed by another key under the kid", other_->token(header().dump(), claims().dump()),
       "invalid_signature"},
      {"alg none, even when signed",
       signer_->token(json{{"alg", "none"}, {"kid", "svc-2026"}}.dump(), claims().dump()),
       "malformed"},
      {"signed claims that are not JSON", signer_->token(header().dump(), "{\"sub\":"),
       "malformed"},
      {"sub missing", signer_->token(header().dump(), with("sub", gone)), "wrong_claims"},
      {"sub a number", signer_->token(header().dump(), with("sub", 7)), "wrong_claims"},
      {"email missing", signer_->token(header().dump(), with("email", gone)), "wrong_claims"},
      {"email only blanks", signer_->token(header().dump(), with("email", " \t")), "wrong_claims"},
      {"jti empty", signer_->token(header().dump(), with("jti", "")), "wrong_claims"},
      {"unknown provider", signer_->token(header().dump(), with("provider", "github")),
       "wrong_claims"},
      {"iat a fraction", signer_->token(header().dump(), with("iat", double(kNow) + 0.5)),
       "wrong_claims"},
      {"iat a text", signer_->token(header().dump(), with("iat", std::to_string(kNow))),
       "wrong_claims"},
      {"exp missing", signer_->token(header().dump(), with("exp", gone)), "wrong_claims"},
      {"iat 301 s ahead",
       signer_->token(header().dump(), json{{"sub", "u"},
                                            {"email", "e@x"},
                                            {"provider", "google"},
                                            {"jti", "j"},
                                            {"iat", kNow + 301},
                                            {"exp", kNow + 900}}
                                           .dump()),
       "wrong_claims"},
      {"iat 300 s ahead",
       signer_->token(header().dump(), json{{"sub", "u"},
                                            {"email", "e@x"},
                                            {"provider", "google"},
                                            {"jti", "j"},
                                            {"iat", kNow + 300},
                                            {"exp", kNow + 900}}
                                           .dump()),
       ""},
      {"lifetime 901 s",
       signer_->token(header().dump(), json{{"sub", "u"},
                                            {"email", "e@x"},
                                            {"provider", "google"},
                                            {"jti", "j"},
                                            {"iat", kNow - 1},
                                            {"exp", kNow + 900}}
                                           .dump()),
       "wrong_claims"},
      {"lifetime 900 s",
       signer_->token(header().dump(), json{{"sub", "u"},
                                            {"email", "e@x"},
                                            {"provider", "google"},
                                            {"jti", "j"},
                                            {"iat", kNow},
                                            {"exp", kNow + 900}}
                                           .dump()),
       ""},
      {"lifetime beyond any integer",
       signer_->token(header().dump(), json{{"sub", "u"},
                                            {"email", "e@x"},
                                            {"provider", "google"},
                                            {"jti", "j"},
                                            {"iat", std::numeric_limits<int64_t>::min()},
                                            {"exp", std::numeric_limits<int64_t>::max()}}
                                           .dump()),
       "wrong_claims"},
      {"iat beyond a signed 64-bit number",
       signer_->token(header().dump(), with("iat", uint64_t(1) << 63)), "wrong_claims"},
      {"exp now", signer_->token(header().dump(), with("exp", kNow)), "expired"},
      {"exp a second ago", signer_->token(header().dump(), with("exp", kNow - 1)), "expired"},
      {"exp a second ahead", signer_->token(header().dump(), with("exp", kNow + 1)), ""},
  };
  for (const Case& c : cases) {
    const RegistrationProofResult result = check(c.token);
    // The table stores no separate flag: a proof is valid exactly when its reason is empty, and
    // both fields are checked against that.
    EXPECT_EQ(result.valid, std::string(c.reason).empty()) << c.what;
    EXPECT_EQ(result.reason, c.reason) << c.what;
  }
}

// The same key read from the key file that ships beside the program.
TEST_F(RegistrationProofPeerTest, KeysFromTheKeyFileVerifyProofs) {
  // The inner braces make "keys" an array holding one object; with one pair fewer it would be an
  // object, which the parser does not take. publicKey() returns raw bytes, while the file holds
  // them in base64url.
  const json document = {{"keys",
                          {{{"kid", "svc-2026"},
                            {"publicKey", encodeBase64Url(signer_->publicKey())},
                            {"active", true}}}}};
  const RegistrationProofKeyList list = parseRegistrationProofKeys(document.dump());
  // Without this stop a parser failure would show up below as a proof refused for an unknown key,
  // which hides the cause.
  ASSERT_EQ(list.keys.size(), 1u);
  EXPECT_TRUE(
      verifyRegistrationProof(list.keys, signer_->token(header().dump(), claims().dump()), kNow)
          .valid);
}

}  // namespace
