#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "CapturedLogLines.h"
#include "FakeSignetCredentialStore.h"
#include "KeyDerivation.h"
#include "SignetCredentialStore.h"
#include "SignetCredentialTestSupport.h"
#include "SignetSettingsMerge.h"
#include "SignetSettingsUpdate.h"
#include "SignetTestBytes.h"

namespace {

using mx::signet_credentials::EncryptedFileSignetCredentialStore;
using mx::signet_credentials::SignetCredentialStatus;
using nlohmann::json;
using signet::test::FakeSignetCredentialStore;
using signet::test::namesIn;
using signet::test::TempFolder;
using Status = SignetSettingsUpdateStatus;

constexpr const char* kK0 = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr const char* kOtherK0 = "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA99887766554433221100";
constexpr const char* kPassphrase = "Lantern+Rig=2049";
constexpr const char* kOwnTuid = "7FF08000ABCD";

json documentWith(json signet) { return json{{"server", {{"protocols", {{"signet", signet}}}}}}; }

// The settings repository, with failures and a slow load on demand.
class FakeDocumentStore : public ISignetSettingsDocumentStore {
 public:
  explicit FakeDocumentStore(json document) : document_(std::move(document)) {}
  bool load(json& document) override {
    std::this_thread::sleep_for(loadDelay);
    std::lock_guard<std::mutex> lock(mutex_);
    document = document_;
    return !failLoad;
  }
  bool save(const json& document) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failSave) return false;
    document_ = document;
    ++saves;
    return true;
  }
  json document() {
    std::lock_guard<std::mutex> lock(mutex_);
    return document_;
  }
  json signet() { return document()["server"]["protocols"]["signet"]; }

  std::chrono::milliseconds loadDelay{0};
  bool failLoad = false;
  bool failSave = false;
  int saves = 0;

 private:
  std::mutex mutex_;
  json document_;
};

std::chrono::system_clock::time_point fixedTime() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1797422400));  // 2026-12-16
}

class SignetSettingsUpdateTest : public ::testing::Test {
 protected:
  TempFolder root;
  EncryptedFileSignetCredentialStore credentials{root.path() / "signet-credentials"};
  FakeDocumentStore documents{documentWith({{"managerTuidHex", kOwnTuid},
                                            {"managerSessionId", 10},
                                            {"mode", "active"},
                                            {"scopes", {"local"}}})};
  SignetSettingsUpdater updater{documents, credentials, fixedTime};

  std::vector<std::string> credentialFiles() {
    return namesIn(credentials.folder(), ".credential");
  }
  bool opens(const std::string& reference) {
    return credentials.read(reference).status == SignetCredentialStatus::Ok;
  }
};

TEST_F(SignetSettingsUpdateTest, NewK0IsSealedStampedAndTheOldOneRetiredAfterTheSave) {
  ASSERT_EQ(updater.update(documentWith({{"k0Hex", kK0}})).status, Status::Saved);
  json signet = documents.signet();
  ASSERT_EQ(signet["keySets"].size(), 1u);
  const std::string first = signet["keySets"][0]["credentialReference"];
  EXPECT_EQ(signet["keySets"][0]["k0SetAt"], "2026-12-16T12:00:00Z");
  EXPECT_FALSE(signet["keySets"][0].contains("k0Hex"));
  EXPECT_EQ(credentials.read(first).plaintext, signet::test::fromHex(kK0));

  // A failed save keeps the old credential and drops the new one.
  documents.failSave = true;
  SignetSettingsUpdateResult failed = updater.update(documentWith({{"k0Hex", kOtherK0}}));
  EXPECT_EQ(failed.status, Status::Failed);
  EXPECT_EQ(failed.message, "Failed to save settings");
  EXPECT_EQ(credentialFiles().size(), 1u);
  EXPECT_TRUE(opens(first));

  documents.failSave = false;
  json saved;
  ASSERT_EQ(updater.update(documentWith({{"k0Hex", kOtherK0}, {"k0SetAt", "mine"}}), &saved).status,
            Status::Saved);
  EXPECT_EQ(saved, documents.document());
  signet = documents.signet();
  const std::string second = signet["keySets"][0]["credentialReference"];
  EXPECT_NE(second, first);
  EXPECT_EQ(signet["keySets"][0]["k0SetAt"], "mine");  // the patch's own stamp wins
  EXPECT_FALSE(opens(first));
  EXPECT_TRUE(opens(second));
  EXPECT_EQ(credentialFiles().size(), 1u);

  std::optional<SignetSettings> engine =
      signetEngineSettings(documents.document(), &credentials).settings;
  ASSERT_TRUE(engine);
  EXPECT_EQ(signet::test::toHex(engine->activeK0.bytes()),
            signet::test::toHex(signet::test::fromHex(kOtherK0)));
}

TEST_F(SignetSettingsUpdateTest, RefusedPatchesSaveNothing) {
  mx::test::CapturedLogLines logs;
  struct Case {
    json patch;
    std::string message;
  };
  const std::vector<Case> cases = {
      {json::array(), "Settings patch must be a JSON object"},
      {documentWith({{"credentialReference", "x"}}), kCredentialReferenceRefusal},
      {documentWith({{"keySets", {{{"credentialReference", "x"}, {"k0Hex", kK0}}}}}),
       kCredentialReferenceRefusal},
      {documentWith({{"securityMode", "plain"}, {"k0Hex", kK0}}),
       "Sig-Net security mode must be secure or open"},
      {documentWith({{"k0Hex", std::string(kK0).substr(1)}}),
       "Sig-Net K0 must be 64 hex characters"},
      {documentWith({{"k0Hex", kK0}, {"id", 3}}), "type must be string, but is number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch.dump());
    const SignetSettingsUpdateResult result = updater.update(c.patch);
    EXPECT_EQ(result.status, Status::Refused);
    EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
  }
  EXPECT_EQ(documents.saves, 0);
  EXPECT_TRUE(credentialFiles().empty());
  EXPECT_EQ(logs.linesWith("Sig-Net credential references are internal").size(), 2u);
}

TEST_F(SignetSettingsUpdateTest, StoreRefusalFailsTheRequestAndLeavesNoCredential) {
  mx::test::CapturedLogLines logs;
  FakeSignetCredentialStore refusing;
  refusing.refuseWrites = true;
  SignetSettingsUpdater refused(documents, refusing, fixedTime);
  const SignetSettingsUpdateResult result = refused.update(documentWith({{"k0Hex", kK0}}));
  EXPECT_EQ(result.status, Status::Failed);
  EXPECT_EQ(result.message, "Marlix could not securely save the Sig-Net keys. Please try again.");
  EXPECT_EQ(documents.saves, 0);
  EXPECT_TRUE(refusing.entries.empty());
  const std::vector<std::string> lines = logs.linesWith("Failed to protect Sig-Net credentials");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Sig-Net credential directory is unavailable"), std::string::npos);
}

TEST_F(SignetSettingsUpdateTest, SwitchToOpenStartsANewSession) {
  ASSERT_EQ(updater.update(documentWith({{"securityMode", "open"}})).status, Status::Saved);
  EXPECT_EQ(documents.signet()["managerSessionId"], 11);
  EXPECT_EQ(documents.signet()["securityMode"], "open");
  ASSERT_EQ(updater.update(documentWith({{"securityMode", "open"}})).status, Status::Saved);
  EXPECT_EQ(documents.signet()["managerSessionId"], 11);

  FakeDocumentStore exhausted(documentWith({{"managerSessionId", 4294967295ull}}));
  SignetSettingsUpdater atLimit(exhausted, credentials, fixedTime);
  const SignetSettingsUpdateResult result =
      atLimit.update(documentWith({{"securityMode", "open"}}));
  EXPECT_EQ(result.status, Status::Refused);
  EXPECT_EQ(result.message, "Sig-Net manager session ID is exhausted");
  EXPECT_EQ(exhausted.saves, 0);
}

TEST_F(SignetSettingsUpdateTest, DeletedKeySetIsErasedAfterTheSaveAndLeftoversAreLogged) {
  FakeSignetCredentialStore store;
  SignetSettingsUpdater fake(documents, store, fixedTime);
  ASSERT_EQ(fake.update(documentWith({{"k0Hex", kK0}})).status, Status::Saved);
  ASSERT_EQ(fake.update(documentWith({{"id", "spare"}, {"k0Hex", kOtherK0}})).status,
            Status::Saved);
  const std::string spare = documents.signet()["keySets"][1]["credentialReference"];
  const std::string main = documents.signet()["keySets"][0]["credentialReference"];

  ASSERT_EQ(fake.update(documentWith({{"deleteKeySetId", "spare"}})).status, Status::Saved);
  EXPECT_EQ(store.entries.count(spare), 0u);
  EXPECT_EQ(store.entries.count(main), 1u);

  mx::test::CapturedLogLines logs;
  store.refuseErase = true;
  ASSERT_EQ(fake.update(documentWith({{"keySets", json::array()}})).status, Status::Saved);
  const std::vector<std::string> lines =
      logs.linesWith("Obsolete Sig-Net credential requires cleanup");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(main), std::string::npos);
}

TEST_F(SignetSettingsUpdateTest, RuntimeStartMovesPersistedK0AndAdvancesTheSession) {
  FakeDocumentStore persisted(documentWith({{"managerTuidHex", kOwnTuid},
                                            {"managerSessionId", 4294967296ull},
                                            {"keySets", {{{"k0Hex", kK0}}}}}));
  SignetSettingsUpdater start(persisted, credentials, fixedTime);
  json document;
  ASSERT_TRUE(start.checkAtRuntimeStart(document));
  EXPECT_EQ(document, persisted.document());
  const json signet = persisted.signet();
  EXPECT_EQ(signet["managerSessionId"], 1);
  EXPECT_FALSE(signet["keySets"][0].contains("k0Hex"));
  EXPECT_TRUE(opens(signet["keySets"][0]["credentialReference"]));
  EXPECT_TRUE(validateSignetSettings(document, &credentials));

  ASSERT_TRUE(start.checkAtRuntimeStart(document));
  EXPECT_EQ(persisted.signet()["managerSessionId"], 2);
}

TEST_F(SignetSettingsUpdateTest, ExhaustedSessionAtRuntimeStartResetsAndErasesDroppedKeys) {
  mx::test::CapturedLogLines logs;
  ASSERT_EQ(updater.update(documentWith({{"k0Hex", kK0}})).status, Status::Saved);
  json stored = documents.document();
  stored["server"]["protocols"]["signet"]["managerSessionId"] = 4294967295ull;
  documents.save(stored);
  const std::string reference =
      stored["server"]["protocols"]["signet"]["keySets"][0]["credentialReference"];

  json document;
  ASSERT_TRUE(updater.checkAtRuntimeStart(document));
  const json& signet = document["server"]["protocols"]["signet"];
  EXPECT_EQ(signet["mode"], "passive");
  EXPECT_EQ(signet["managerSessionId"], 1);
  EXPECT_EQ(signet["keySets"], json::array());
  EXPECT_NE(signet["managerTuidHex"], kOwnTuid);
  EXPECT_EQ(documents.document(), document);
  EXPECT_FALSE(opens(reference));
  const std::vector<std::string> lines =
      logs.linesWith("Invalid persisted Sig-Net settings were reset to safe defaults");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Sig-Net manager session ID is exhausted"), std::string::npos);
  EXPECT_TRUE(signetEngineSettings(document, &credentials).forcePassive);
}

TEST_F(SignetSettingsUpdateTest, RuntimeStartFailuresTurnSignetOffInMemoryOnly) {
  mx::test::CapturedLogLines logs;
  const json persisted = documentWith(
      {{"managerTuidHex", kOwnTuid}, {"mode", "active"}, {"keySets", {{{"k0Hex", kK0}}}}});
  {
    FakeDocumentStore documentsOf(persisted);
    FakeSignetCredentialStore refusing;
    refusing.refuseWrites = true;
    SignetSettingsUpdater start(documentsOf, refusing, fixedTime);
    json document;
    ASSERT_TRUE(start.checkAtRuntimeStart(document));
    EXPECT_EQ(document["server"]["protocols"]["signet"]["mode"], "passive");
    EXPECT_EQ(document["server"]["protocols"]["signet"]["keySets"], json::array());
    EXPECT_EQ(documentsOf.saves, 0);
    EXPECT_EQ(
        logs.linesWith("Sig-Net discovery disabled because credentials could not be protected")
            .size(),
        1u);
  }
  {
    FakeDocumentStore documentsOf(persisted);
    documentsOf.failSave = true;
    SignetSettingsUpdater start(documentsOf, credentials, fixedTime);
    json document;
    ASSERT_TRUE(start.checkAtRuntimeStart(document));
    EXPECT_EQ(document["server"]["protocols"]["signet"]["mode"], "disabled");
    EXPECT_EQ(document["server"]["protocols"]["signet"]["keySets"], json::array());
    EXPECT_TRUE(credentialFiles().empty());
    EXPECT_EQ(logs.linesWith("Sig-Net discovery disabled because the manager session ID could not "
                             "be persisted")
                  .size(),
              1u);
    EXPECT_FALSE(signetEngineSettings(document, &credentials).forcePassive);  // disabled stays
  }
  FakeDocumentStore unreadable(persisted);
  unreadable.failLoad = true;
  SignetSettingsUpdater start(unreadable, credentials, fixedTime);
  json document;
  EXPECT_FALSE(start.checkAtRuntimeStart(document));
}

// Without the updater's lock both load the same document: the scope change then saves the
// reference that the K0 change has just retired, and the key set is gone.
TEST_F(SignetSettingsUpdateTest, ConcurrentUpdatesKeepEverySavedCredential) {
  ASSERT_EQ(updater.update(documentWith({{"k0Hex", kK0}})).status, Status::Saved);
  documents.loadDelay = std::chrono::milliseconds(30);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> threads;
    std::vector<Status> statuses(2, Status::Failed);
    threads.emplace_back([&] {
      statuses[0] = updater.update(documentWith({{"k0Hex", round % 2 ? kK0 : kOtherK0}})).status;
    });
    threads.emplace_back([&] {
      statuses[1] =
          updater.update(documentWith({{"scope", "venue" + std::to_string(round)}})).status;
    });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(statuses, std::vector<Status>(2, Status::Saved));
    const std::vector<std::string> references = collectCredentialReferences(documents.document());
    ASSERT_EQ(references.size(), 1u);
    for (const std::string& reference : references) EXPECT_TRUE(opens(reference));
    EXPECT_EQ(credentialFiles().size(), references.size());
  }
}

// Every update path at trace level: the K0 (either case), the passphrase and the keys derived
// from either appear nowhere a person could read them.
TEST_F(SignetSettingsUpdateTest, NoSecretReachesLogsErrorsDocumentsOrTheDiscoveryView) {
  mx::test::CapturedLogLines logs;
  std::vector<std::string> readable;
  std::vector<json> documentsSeen;
  auto run = [&](SignetSettingsUpdater& flow, const json& patch) {
    try {
      readable.push_back(flow.update(patch).message);
    } catch (const std::exception& error) {
      readable.push_back(error.what());
    }
  };
  const json hexPatch = documentWith({{"k0Hex", kK0}, {"name", "Main"}});
  const json passphrasePatch = documentWith({{"id", "pp"}, {"k0Passphrase", kPassphrase}});
  run(updater, hexPatch);
  run(updater, passphrasePatch);
  documentsSeen.push_back(documents.document());
  run(updater, documentWith({{"k0Hex", kK0}, {"credentialReference", "x"}}));
  run(updater, documentWith({{"k0Passphrase", kPassphrase}, {"securityMode", "plain"}}));
  run(updater, documentWith({{"k0Hex", kK0}, {"scope", "bad scope"}}));
  run(updater, documentWith({{"k0Passphrase", kPassphrase}, {"id", 4}}));
  run(updater, documentWith({{"managerGlobalKeyHex", kK0}, {"citizenKeyHex", kK0}}));
  documents.failSave = true;
  run(updater, hexPatch);
  documents.failSave = false;
  FakeSignetCredentialStore refusing;
  refusing.refuseWrites = true;
  SignetSettingsUpdater refused(documents, refusing, fixedTime);
  run(refused, hexPatch);
  for (bool failSave : {false, true}) {
    FakeDocumentStore persisted(documentWith({{"keySets", {{{"k0Hex", kK0}}}}}));
    persisted.failSave = failSave;
    SignetSettingsUpdater start(persisted, credentials, fixedTime);
    json document;
    start.checkAtRuntimeStart(document);
    documentsSeen.push_back(document);
    // After a failed save the repository still holds the test's own input.
    if (!failSave) documentsSeen.push_back(persisted.document());
  }
  documentsSeen.push_back(documents.document());

  std::vector<std::string> secrets = {kK0, kPassphrase};
  const signet::SecretKey k0 = *parseK0Hex(kK0);
  const signet::SecretKey passphraseK0 =
      *signet::deriveK0FromPassphrase(signet::asBytes(kPassphrase));
  for (const signet::SecretKey* key : {&k0, &passphraseK0}) {
    secrets.push_back(signet::test::toHex(key->bytes()));
    for (signet::KeyRole role : {signet::KeyRole::ManagerGlobal, signet::KeyRole::Citizen})
      secrets.push_back(signet::test::toHex(signet::deriveRoleKey(*key, role)->bytes()));
  }
  for (size_t i = 0, n = secrets.size(); i < n; ++i) {
    std::string upper = secrets[i];
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    secrets.push_back(upper);
  }
  for (const json& document : documentsSeen) {
    readable.push_back(document.dump());
    readable.push_back(signetDiscoveryJson(document, &credentials).dump());
  }
  for (const std::string& line : logs.messages()) readable.push_back(line);
  EXPECT_GE(logs.messages().size(), 3u);
  for (const std::string& text : readable)
    for (const std::string& secret : secrets)
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

}  // namespace
