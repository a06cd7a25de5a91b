// What the proof reader refuses before any signature is checked, and the key file reader.
// Signed proofs are checked against openssl in peer/.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Base64.h"
#include "CapturedLogLines.h"
#include "RegistrationProof.h"
#include "RegistrationProofKeys.h"

using namespace mx::auth;
using nlohmann::json;

namespace {

const int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

// Builds one token part: the JSON text in base64url, ready to be joined with dots.
std::string part(const json& document) { return encodeBase64Url(document.dump()); }

const json kHeader = {{"alg", "EdDSA"}, {"kid", "k1"}, {"typ", "JWT"}};
const json kClaims = {{"sub", "uid-1"},   {"email", "a@x.org"}, {"provider", "password"},
                      {"jti", "proof-1"}, {"iat", kNow},        {"exp", kNow + 600}};
// 64 bytes is the length of an Ed25519 signature, so a token carrying this one is not turned down
// for the size of its last part.
const std::string kSignature = encodeBase64Url(std::string(64, '\x01'));

// One active and one inactive key, both with the 32 bytes of an Ed25519 public key, so that a kid
// can be listed and still not be usable.
std::vector<RegistrationProofKey> keys() {
  return {{"k1", std::string(32, '\x07'), true}, {"k0", std::string(32, '\x08'), false}};
}

TEST(RegistrationProofFormTest, TokensThatAreNotOurFormAreMalformed) {
  const std::string header = part(kHeader);
  const std::string claims = part(kClaims);
  // Each token departs from the form in one place or a few, and the rest comes from the good
  // header, claims and signature. The bytes 0xfb become "+/v7" in standard Base64, so that case
  // really uses characters base64url lacks. 8,192 letters alone grow to more than 10,900
  // characters when encoded, well over 8 KiB. The broken UTF-8 is written by hand because dump()
  // throws on such text.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"two parts", header + "." + claims},
      {"four parts", header + "." + claims + "." + kSignature + "."},
      {"dots only", ".."},
      {"header padded", header + "=." + claims + "." + kSignature},
      {"standard alphabet", header + "." + claims + "." + encodeBase64(std::string(64, '\xfb'))},
      {"blank inside", header + ". " + claims + "." + kSignature},
      {"header not JSON", encodeBase64Url("{alg:EdDSA}") + "." + claims + "." + kSignature},
      {"header an array", part(json::array({"EdDSA"})) + "." + claims + "." + kSignature},
      {"claims not JSON", header + "." + encodeBase64Url("{\"sub\":") + "." + kSignature},
      {"claims a text", header + "." + part("uid-1") + "." + kSignature},
      {"alg none", part({{"alg", "none"}, {"kid", "k1"}}) + "." + claims + "."},
      {"alg HS256", part({{"alg", "HS256"}, {"kid", "k1"}}) + "." + claims + "." + kSignature},
      {"alg missing", part({{"kid", "k1"}}) + "." + claims + "." + kSignature},
      {"kid missing", part({{"alg", "EdDSA"}}) + "." + claims + "." + kSignature},
      {"kid a number", part({{"alg", "EdDSA"}, {"kid", 1}}) + "." + claims + "." + kSignature},
      {"critical extension",
       part({{"alg", "EdDSA"}, {"kid", "k1"}, {"b64", false}, {"crit", {"b64"}}}) + "." + claims +
           "." + kSignature},
      {"over 8 KiB", header + "." + part({{"sub", std::string(8192, 'u')}}) + "." + kSignature},
      {"broken UTF-8 in the claims",
       header + "." + encodeBase64Url("{\"sub\":\"\xff\"}") + "." + kSignature},
  };
  for (const auto& [what, token] : cases) {
    const RegistrationProofResult result = verifyRegistrationProof(keys(), token, kNow);
    EXPECT_FALSE(result.valid) << what;
    EXPECT_EQ(result.reason, "malformed") << what;
    // A refused token must not hand its account or proof id to the caller, even where its claims
    // could be read.
    EXPECT_TRUE(result.uid.empty() && result.proofId.empty()) << what;
  }
}

TEST(RegistrationProofFormTest, AWellFormedTokenNeedsAnActiveKeyOfItsKid) {
  const std::string claims = part(kClaims);
  // The signature is not valid in these cases either, yet the reason is unknown_key: the key is
  // looked up before the signature is checked. An inactive key gets the same answer as an unlisted
  // one.
  const std::vector<std::tuple<const char*, std::string, std::vector<RegistrationProofKey>>> cases =
      {
          {"no keys at all", part(kHeader), {}},
          {"kid not listed", part({{"alg", "EdDSA"}, {"kid", "k9"}}), keys()},
          {"kid of an inactive key", part({{"alg", "EdDSA"}, {"kid", "k0"}}), keys()},
      };
  for (const auto& [what, header, list] : cases)
    EXPECT_EQ(verifyRegistrationProof(list, header + "." + claims + "." + kSignature, kNow).reason,
              "unknown_key")
        << what;
  // A listed active key, but a signature it did not make.
  EXPECT_EQ(
      verifyRegistrationProof(keys(), part(kHeader) + "." + claims + "." + kSignature, kNow).reason,
      "invalid_signature");
  // A stored key of the wrong length never verifies anything.
  EXPECT_EQ(verifyRegistrationProof({{"k1", "short", true}},
                                    part(kHeader) + "." + claims + "." + kSignature, kNow)
                .reason,
            "invalid_signature");
}

TEST(RegistrationProofKeysTest, EntriesOfTheKeyFileAreTakenOrSkippedOneByOne) {
  const std::string key = encodeBase64Url(std::string(32, '\x11'));
  // Ten entries, of which a and b are taken and the other eight give one problem each. Entry e is
  // in the standard alphabet, where 0xfb bytes produce + and /, and entry f decodes to 31 bytes,
  // one short of a key. For the repeated kid the first entry stays.
  const json document = {
      {"keys",
       {{{"kid", "a"}, {"publicKey", key}, {"active", true}},
        {{"kid", "b"}, {"publicKey", key}, {"active", false}},
        {{"kid", "a"}, {"publicKey", key}, {"active", true}},   // repeat
        {{"kid", ""}, {"publicKey", key}, {"active", true}},    // empty kid
        {{"kid", "c"}, {"publicKey", key}},                     // no active
        {{"kid", "d"}, {"publicKey", key}, {"active", "yes"}},  // not bool
        {{"kid", "e"}, {"publicKey", encodeBase64(std::string(32, '\xfb'))}, {"active", true}},
        {{"kid", "f"}, {"publicKey", encodeBase64Url(std::string(31, 'k'))}, {"active", true}},
        {{"kid", "g"}, {"publicKey", 12}, {"active", true}},
        "not an object"}}};
  const RegistrationProofKeyList list = parseRegistrationProofKeys(document.dump());
  // Stops the test here when the count is wrong, since the indexes below would otherwise reach
  // past the end of the list.
  ASSERT_EQ(list.keys.size(), 2u);
  EXPECT_EQ(list.keys[0].kid, "a");
  EXPECT_EQ(list.keys[0].publicKey, std::string(32, '\x11'));
  EXPECT_TRUE(list.keys[0].active);
  // An inactive key is kept in the list with its flag; it is not a problem in the file. Turning it
  // down is left to verifyRegistrationProof.
  EXPECT_EQ(list.keys[1].kid, "b");
  EXPECT_FALSE(list.keys[1].active);
  EXPECT_EQ(list.problems.size(), 8u);

  // When the document as a whole is unusable, whether cut off, not an object, or with "keys"
  // absent or not an array, there is one problem for the file instead of one per entry.
  for (const char* text : {"", "[]", "{}", "{\"keys\":{}}", "{\"keys\":[", "null"}) {
    const RegistrationProofKeyList bad = parseRegistrationProofKeys(text);
    EXPECT_TRUE(bad.keys.empty()) << text;
    EXPECT_EQ(bad.problems.size(), 1u) << text;
  }
  // One byte over the size limit also ends in a single problem, as for the texts above.
  EXPECT_EQ(parseRegistrationProofKeys(std::string(kMaxRegistrationProofKeyFileBytes + 1, ' '))
                .problems.size(),
            1u);
}

TEST(RegistrationProofKeysTest, AMissingFileGivesNoKeysAndABadOneAWarning) {
  // Has to exist before the loads, so that it is there to capture what they log.
  mx::test::CapturedLogLines log;
  EXPECT_TRUE(loadRegistrationProofKeys("/nonexistent/registration-proof-keys.json").empty());
  // Checked between the two loads, because the second one adds its warning to the same capture. A
  // missing file is a normal state and stays silent.
  EXPECT_TRUE(log.messages().empty());
  // "/" exists but is a directory, so it stands for a key file that is present and cannot be read.
  EXPECT_TRUE(loadRegistrationProofKeys("/").empty());
  EXPECT_FALSE(log.linesWith("Registration proof key file").empty());
}

}  // namespace
