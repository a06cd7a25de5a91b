// Password hashes, offline tickets and e-mail normalisation, without outside programs (the
// oracles are in peer/).

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "Base64.h"
#include "EmailAddress.h"
#include "OfflineTicket.h"
#include "PasswordHashing.h"

using namespace mx::auth;

namespace {

// Calls OpenSSL's PBKDF2-HMAC-SHA256 directly and returns the 32-byte key in standard Base64, the
// form of StoredPassword::hash, so a test can build the right hash for a count that hashPassword
// does not use. The salt is passed as raw bytes, not as its Base64 text, and the count is narrowed
// to int, so it must fit one.
std::string derive(const std::string& password, const std::string& salt, int64_t iterations) {
  unsigned char key[32];
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                              reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                              int(iterations), EVP_sha256(), 32, key),
            1);
  return encodeBase64(std::string(reinterpret_cast<char*>(key), sizeof key));
}

// One real hash for the whole file: each costs 600,000 rounds.
const StoredPassword& storedSecret() {
  // The static local is filled on the first call and then shared, so a test that wants to change
  // the record has to edit a copy.
  static const StoredPassword stored = hashPassword("s3cret passw0rd");
  return stored;
}

TEST(PasswordHashingTest, HashHasTheStoredShapeAndChecksOnlyItsPassword) {
  const StoredPassword& stored = storedSecret();
  EXPECT_EQ(stored.algorithm, "pbkdf2-hmac-sha256");
  EXPECT_EQ(stored.iterations, 600000);
  // ASSERT instead of EXPECT, because the next line dereferences the optional, which is undefined
  // when it is empty.
  ASSERT_TRUE(decodeBase64(stored.salt));
  EXPECT_EQ(decodeBase64(stored.salt)->size(), 16u);
  ASSERT_TRUE(decodeBase64(stored.hash));
  EXPECT_EQ(decodeBase64(stored.hash)->size(), 32u);
  EXPECT_TRUE(verifyPassword("s3cret passw0rd", stored));
  // One differs in the case of a letter, the other by a trailing blank, so trimming or folding the
  // password before hashing would fail here.
  for (const char* wrong : {"S3cret passw0rd", "s3cret passw0rd "})
    EXPECT_FALSE(verifyPassword(wrong, stored)) << wrong;
}

TEST(PasswordHashingTest, TheSamePasswordGetsAnotherSaltEachTime) {
  const StoredPassword again = hashPassword("s3cret passw0rd");
  EXPECT_NE(again.salt, storedSecret().salt);
  EXPECT_NE(again.hash, storedSecret().hash);
  EXPECT_TRUE(verifyPassword("s3cret passw0rd", again));
}

// A stored password that was not written by hashPassword is refused before any derivation,
// so neither a weak count nor a huge one is ever run.
TEST(PasswordHashingTest, StoredPasswordsOutsideTheWrittenFormAreRefused) {
  struct Case {
    const char* what;
    void (*edit)(StoredPassword&);
  };
  // Most cases break one field and leave the rest as written. 2^31 does not fit a signed 32-bit
  // int, so narrowing the count before the bound check would turn it negative. The base64url salt
  // differs even when it holds neither + nor /: 16 bytes give 22 characters without padding, but
  // 24 with the closing ==.
  const std::vector<Case> cases = {
      {"iterations 1", [](StoredPassword& p) { p.iterations = 1; }},
      {"iterations 99,999", [](StoredPassword& p) { p.iterations = 99999; }},
      {"iterations 0", [](StoredPassword& p) { p.iterations = 0; }},
      {"iterations -600,000", [](StoredPassword& p) { p.iterations = -600000; }},
      {"iterations 10,000,001", [](StoredPassword& p) { p.iterations = 10000001; }},
      {"iterations 2^31", [](StoredPassword& p) { p.iterations = int64_t(1) << 31; }},
      {"another algorithm", [](StoredPassword& p) { p.algorithm = "pbkdf2-hmac-sha1"; }},
      {"no algorithm", [](StoredPassword& p) { p.algorithm.clear(); }},
      {"salt not Base64", [](StoredPassword& p) { p.salt = "not base64!"; }},
      {"salt in base64url",
       [](StoredPassword& p) { p.salt = encodeBase64Url(*decodeBase64(p.salt)); }},
      {"salt of 15 bytes", [](StoredPassword& p) { p.salt = encodeBase64(std::string(15, 's')); }},
      {"salt of 17 bytes", [](StoredPassword& p) { p.salt = encodeBase64(std::string(17, 's')); }},
      {"hash of 31 bytes",
       [](StoredPassword& p) { p.hash = encodeBase64(decodeBase64(p.hash)->substr(1)); }},
      {"hash with a line end", [](StoredPassword& p) { p.hash += "\n"; }},
      {"empty hash", [](StoredPassword& p) { p.hash.clear(); }},
  };
  for (const Case& c : cases) {
    // A fresh copy per case, so one edit does not leak into the next case or into the shared
    // record.
    StoredPassword edited = storedSecret();
    c.edit(edited);
    // The key derived with the edited count, so only the bound can refuse it.
    if (edited.iterations >= 1 && edited.iterations < kMinPasswordIterations)
      edited.hash = derive("s3cret passw0rd", *decodeBase64(edited.salt), edited.iterations);
    // The clock starts after the derivation above, so that cost is not counted. What remains must
    // be a refusal without hashing: ten million rounds would take far longer than 50 ms.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(verifyPassword("s3cret passw0rd", edited)) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50)) << c.what;
  }
}

TEST(OfflineTicketTest, TicketsAre43UrlSafeCharactersOf32RandomBytesAndDiffer) {
  const std::string first = generateOfflineTicket();
  const std::string second = generateOfflineTicket();
  // 32 bytes are 256 bits; at 6 bits a character that is 42.67, so 43 characters without padding.
  EXPECT_EQ(first.size(), 43u);
  EXPECT_NE(first, second);
  EXPECT_EQ(
      first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos)
      << first;
  ASSERT_TRUE(decodeBase64Url(first));
  EXPECT_EQ(decodeBase64Url(first)->size(), 32u);
  EXPECT_EQ(hashOfflineTicket(first).size(), 64u);
  EXPECT_NE(hashOfflineTicket(first), hashOfflineTicket(second));
  // The well-known SHA-256 value of "abc". It fixes the hash as unsalted, written in lower-case
  // hex, and taken over the text itself rather than over the bytes the text decodes to.
  EXPECT_EQ(hashOfflineTicket("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(NormalizeEmailTest, TrimsBlanksTabsAndLineEndsAndLowersAsciiOnly) {
  // \v and \f count as white space for isspace, so a trim built on it would fail the carol case. Ä
  // is the two bytes C3 84 in UTF-8; lowering byte by byte in a Latin-1 locale would turn C3 into
  // E3 and break the character.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"alice@example.com", "alice@example.com"},
      {"  Alice@Example.COM  ", "alice@example.com"},
      {"\t\r\nBOB@X.ORG\r\n", "bob@x.org"},
      {"a b@x", "a b@x"},                      // inner blanks stay
      {"\vcarol@x\f", "\vcarol@x\f"},          // only the four trimmed characters go
      {"ÄRGER@Bücher.DE", "Ärger@bücher.de"},  // non-ASCII bytes kept as they are
      {"\xC3\x84@x", "\xC3\x84@x"},
      {" \t\r\n", ""},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalizeEmail(input), expected) << input;
}

}  // namespace
