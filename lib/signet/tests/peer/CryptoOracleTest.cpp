// Our SHA-256, HMAC and key derivation against independent implementations: python3's
// hashlib/hmac and `openssl kdf`.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "KeyDerivation.h"
#include "PassphrasePolicy.h"
#include "PeerProgramOutput.h"
#include "ProcessRunner.h"
#include "Sha256.h"
#include "SignetTestBytes.h"

namespace signet {
namespace {

using test::outputLines;
using test::TempFile;
using test::toHex;

// openssl kdf prints "AB:CD:..."; lower-case hex without separators.
std::string opensslKey(const std::vector<std::string>& argv) {
  const mx::test::ProcessResult result = mx::test::runProcess(argv);
  EXPECT_TRUE(result.ok()) << result.output;
  std::string hex;
  for (char c : result.output) {
    if (std::isxdigit(static_cast<unsigned char>(c)))
      hex.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  }
  return hex;
}

TEST(CryptoOracleTest, Sha256AndHmacMatchPythonOnSeededRandomInputs) {
  MX_SKIP_WITHOUT_PROGRAM("python3");
  std::mt19937 rng(20261216);
  struct Sample {
    std::vector<uint8_t> key, message;
    std::string digest, mac;
  };
  std::vector<Sample> samples;
  TempFile input;
  std::ofstream out(input.path());
  for (int i = 0; i < 300; ++i) {
    Sample s;
    // Hit the block edges of key and message lengths more often than chance would.
    s.key.resize(i < 100 ? size_t(i) * 2 : rng() % 201);
    s.message.resize(i < 130 ? size_t(i) : rng() % 2001);
    for (uint8_t& b : s.key) b = uint8_t(rng());
    for (uint8_t& b : s.message) b = uint8_t(rng());
    std::array<uint8_t, 32> digest, mac;
    sha256(s.message, digest);
    hmacSha256(s.key, s.message, mac);
    s.digest = toHex(digest);
    s.mac = toHex(mac);
    out << (s.key.empty() ? "-" : toHex(s.key)) << ' '
        << (s.message.empty() ? "-" : toHex(s.message)) << '\n';
    samples.push_back(std::move(s));
  }
  out.close();
  const std::string script =
      "import sys, hashlib, hmac\n"
      "for line in open(sys.argv[1]):\n"
      "    k, m = [b'' if f == '-' else bytes.fromhex(f) for f in line.split()]\n"
      "    print(hashlib.sha256(m).hexdigest(), hmac.new(k, m, hashlib.sha256).hexdigest())\n";
  const mx::test::ProcessResult result =
      mx::test::runProcess({"python3", "-c", script, input.path()});
  ASSERT_TRUE(result.ok()) << result.output;
  const std::vector<std::string> lines = outputLines(result.output);
  ASSERT_EQ(lines.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(lines[i], samples[i].digest + " " + samples[i].mac)
        << "key " << samples[i].key.size() << " bytes, message " << samples[i].message.size();
  }
}

TEST(CryptoOracleTest, K0AndRoleKeysMatchOpensslKdf) {
  MX_SKIP_WITHOUT_PROGRAM("openssl");
  const Tuid managerTuid = {0x7A, 0x70, 0x00, 0x12, 0xAB, 0xCD};
  for (const char* passphrase :
       {"Marlix-Show#2026", "Truss+Fog=42degC", "\xC3\xA9t\xC3\xA9-Stage9B"}) {
    ASSERT_TRUE(validatePassphrase(asBytes(passphrase)).empty()) << passphrase;
    std::optional<SecretKey> k0 = deriveK0FromPassphrase(asBytes(passphrase));
    ASSERT_TRUE(k0);
    const std::string k0Hex = toHex(k0->bytes());
    EXPECT_EQ(k0Hex,
              opensslKey({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                          std::string("pass:") + passphrase, "-kdfopt",
                          "salt:" + std::string(kK0SaltLabel), "-kdfopt", "iter:100000", "PBKDF2"}))
        << passphrase;

    for (KeyRole role :
         {KeyRole::Sender, KeyRole::Citizen, KeyRole::ManagerGlobal, KeyRole::ManagerLocal}) {
      std::optional<SecretKey> key = deriveRoleKey(*k0, role, &managerTuid);
      ASSERT_TRUE(key);
      EXPECT_EQ(toHex(key->bytes()),
                opensslKey({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256",
                            "-kdfopt", "mode:EXPAND_ONLY", "-kdfopt", "hexkey:" + k0Hex, "-kdfopt",
                            "info:" + roleKeyLabel(role, &managerTuid), "HKDF"}))
          << roleKeyLabel(role, &managerTuid);
    }
  }
}

}  // namespace
}  // namespace signet
