// The credential envelope and the settings' K0 against independent implementations: python3's
// cryptography (AES-GCM) opens what the store sealed and seals what the store opens; hashlib
// and hmac give the K0 and role keys that a passphrase update stores.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "PeerProgramOutput.h"
#include "ProcessRunner.h"
#include "SignetCredentialStore.h"
#include "SignetCredentialTestSupport.h"
#include "SignetSettings.h"
#include "SignetSettingsUpdate.h"
#include "SignetTestBytes.h"

namespace {

using mx::signet_credentials::EncryptedFileSignetCredentialStore;
using mx::signet_credentials::SignetCredentialStatus;
using nlohmann::json;
using signet::test::outputLines;
using signet::test::TempFolder;
using signet::test::toHex;

std::vector<std::string> runPython(const std::string& script, std::vector<std::string> args) {
  std::vector<std::string> argv = {"python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  const mx::test::ProcessResult result = mx::test::runProcess(argv);
  EXPECT_TRUE(result.ok()) << result.output;
  return outputLines(result.output);
}

TEST(SignetCredentialInteropTest, PythonAesGcmOpensWhatTheStoreSealed) {
  MX_SKIP_WITHOUT_PROGRAM("python3");
  TempFolder root;
  EncryptedFileSignetCredentialStore store(root.path() / "signet-credentials");
  const std::string reference = "marlix.signet.k0.ref.0123456789abcdef0123456789abcdef";
  std::vector<uint8_t> plaintext(4096);
  for (size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = uint8_t(i * 7 + 3);
  ASSERT_EQ(store.write(reference, plaintext).status, SignetCredentialStatus::Ok);
  ASSERT_EQ(store.write("short", std::vector<uint8_t>{0x42}).status, SignetCredentialStatus::Ok);

  const std::string script =
      "import sys, struct, hashlib\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "folder = sys.argv[1]\n"
      "key = open(folder + '/master.key', 'rb').read()\n"
      "for ref in sys.argv[2:]:\n"
      "    name = hashlib.sha256(ref.encode()).hexdigest() + '.credential'\n"
      "    data = open(folder + '/' + name, 'rb').read()\n"
      "    assert data[:8] == b'MXCRED01'\n"
      "    (n,) = struct.unpack('>I', data[8:12])\n"
      "    assert len(data) == n + 40\n"
      "    print(AESGCM(key).decrypt(data[12:24], data[24:], ref.encode()).hex())\n";
  const std::vector<std::string> lines =
      runPython(script, {store.folder().string(), reference, "short"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], toHex(plaintext));
  EXPECT_EQ(lines[1], "42");
}

TEST(SignetCredentialInteropTest, StoreOpensWhatPythonAesGcmSealed) {
  MX_SKIP_WITHOUT_PROGRAM("python3");
  TempFolder root;
  EncryptedFileSignetCredentialStore store(root.path() / "signet-credentials");
  // The first write makes the master key that python then seals under.
  ASSERT_EQ(store.write("seed", std::vector<uint8_t>{1}).status, SignetCredentialStatus::Ok);

  const std::string script =
      "import sys, os, struct, hashlib\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "folder, ref, plain = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])\n"
      "key = open(folder + '/master.key', 'rb').read()\n"
      "nonce = os.urandom(12)\n"
      "sealed = AESGCM(key).encrypt(nonce, plain, ref.encode())\n"
      "name = hashlib.sha256(ref.encode()).hexdigest() + '.credential'\n"
      "with open(folder + '/' + name, 'wb') as f:\n"
      "    f.write(b'MXCRED01' + struct.pack('>I', len(plain)) + nonce + sealed)\n"
      "print('sealed')\n";
  const std::string k0Hex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
  ASSERT_EQ(runPython(script, {store.folder().string(), "ref-from-python", k0Hex}),
            std::vector<std::string>{"sealed"});
  mx::signet_credentials::SignetCredentialReadResult read = store.read("ref-from-python");
  ASSERT_EQ(read.status, SignetCredentialStatus::Ok) << read.message;
  EXPECT_EQ(toHex(read.plaintext), k0Hex);
  // Bound to its reference: under another name it does not open.
  std::filesystem::copy_file(store.credentialPath("ref-from-python"),
                             store.credentialPath("other"));
  EXPECT_EQ(store.read("other").message, "Sig-Net credential authentication failed");
}

class MemoryDocuments : public ISignetSettingsDocumentStore {
 public:
  bool load(json& document) override {
    document = document_;
    return true;
  }
  bool save(const json& document) override {
    document_ = document;
    return true;
  }
  json document_ = json::object();
};

TEST(SignetCredentialInteropTest, PassphraseUpdateStoresTheK0AndKeysPythonDerives) {
  MX_SKIP_WITHOUT_PROGRAM("python3");
  TempFolder root;
  EncryptedFileSignetCredentialStore store(root.path() / "signet-credentials");
  MemoryDocuments documents;
  SignetSettingsUpdater updater(documents, store);
  const std::string passphrase = "Truss+Fog=42degC";
  ASSERT_EQ(
      updater.update({{"server", {{"protocols", {{"signet", {{"k0Passphrase", passphrase}}}}}}}})
          .status,
      SignetSettingsUpdateStatus::Saved);
  const std::string reference =
      documents.document_["server"]["protocols"]["signet"]["keySets"][0]["credentialReference"];
  mx::signet_credentials::SignetCredentialReadResult stored = store.read(reference);
  ASSERT_EQ(stored.status, SignetCredentialStatus::Ok);
  std::optional<SignetSettings> settings = parseSignetSettings(documents.document_, &store);
  ASSERT_TRUE(settings);
  ASSERT_EQ(settings->keySets.size(), 1u);

  const std::string script =
      "import sys, hashlib, hmac\n"
      "k0 = hashlib.pbkdf2_hmac('sha256', sys.argv[1].encode(), b'Sig-Net-K0-Salt-v1', 100000, "
      "32)\n"
      "print(k0.hex())\n"
      "for label in (b'Sig-Net-Manager-v1', b'Sig-Net-Citizen-v1'):\n"
      "    print(hmac.new(k0, label + b'\\x01', hashlib.sha256).hexdigest())\n";
  const std::vector<std::string> lines = runPython(script, {passphrase});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(toHex(stored.plaintext), lines[0]);
  EXPECT_EQ(toHex(settings->keySets[0].k0.bytes()), lines[0]);
  EXPECT_EQ(toHex(settings->activeManagerGlobalKey.bytes()), lines[1]);
  EXPECT_EQ(toHex(settings->activeCitizenKey.bytes()), lines[2]);
}

}  // namespace
