#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "EstaManufacturerId.h"
#include "FakeSignetCredentialStore.h"
#include "KeyDerivation.h"
#include "SignetCredentialTransaction.h"
#include "SignetSettings.h"
#include "SignetSettingsMerge.h"
#include "SignetTestBytes.h"

namespace {

using nlohmann::json;
using signet::test::FakeSignetCredentialStore;

constexpr const char* kK0A = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
constexpr const char* kK0AUpper =
    "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
constexpr const char* kK0B = "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA99887766554433221100";
constexpr const char* kPassphrase = "Marlix-Show#2026";
constexpr const char* kOwnTuid = "7FF08000ABCD";

json documentWith(json signet) { return json{{"server", {{"protocols", {{"signet", signet}}}}}}; }

// What the settings update does with a patch: merge it, then normalise.
json merged(const json& stored, const json& patch) {
  json document = documentWith(stored);
  document.merge_patch(documentWith(patch));
  mergeSignetSettings(document);
  return document["server"]["protocols"]["signet"];
}

std::string mergeError(const json& stored, const json& patch) {
  try {
    merged(stored, patch);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

uint32_t devicePart(const std::string& tuidHex) {
  return uint32_t(std::stoul(tuidHex.substr(4), nullptr, 16));
}

TEST(SignetSettingsMergeTest, ManagerTuidIsKeptOnlyWhenItIsOurs) {
  struct Case {
    json tuid;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"7ff08000abcd", true},  {"7FF0FFFFFFEF", true},
      {"7FF180000001", false}, {"7FF07FFFFFFF", false},
      {"7FF0FFFFFFF0", false}, {"7FF0FFFFFFFF", false},
      {"7FF08000ABC", false},  {12, false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tuid.dump());
    const json signet = merged({{"managerTuidHex", c.tuid}}, json::object());
    const std::string tuid = signet["managerTuidHex"];
    ASSERT_EQ(tuid.size(), 12u);
    EXPECT_EQ(tuid.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    if (c.kept) {
      std::string upper = c.tuid.get<std::string>();
      for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(tuid, upper);
    } else {
      EXPECT_EQ(tuid.substr(0, 4), "7FF0");
      EXPECT_GE(devicePart(tuid), 0x80000000u);
      EXPECT_LT(devicePart(tuid), 0xFFFFFFF0u);
    }
  }
  EXPECT_EQ(ownEstaManufacturerId, 0x7FF0);
  // A document without a TUID gets a fresh one every time.
  EXPECT_NE(merged(json::object(), json::object())["managerTuidHex"],
            merged(json::object(), json::object())["managerTuidHex"]);
}

TEST(SignetSettingsMergeTest, FixedFieldsSecurityModeAndSessionCounter) {
  const json signet = merged({{"managerTuidHex", kOwnTuid},
                              {"manufacturerCode", 5},
                              {"productVariantId", 9},
                              {"managerSessionId", 7}},
                             json::object());
  EXPECT_EQ(signet["manufacturerCode"], 0x7FF0);
  EXPECT_EQ(signet["productVariantId"], 1);
  EXPECT_EQ(signet["securityMode"], "secure");
  EXPECT_EQ(signet["managerSessionId"], 7);
  EXPECT_EQ(signet["scopes"], json({"local"}));
  EXPECT_EQ(signet["scope"], "local");

  for (const json& session : {json(4294967296ull), json(-1), json("5"), json(1.5), json(nullptr)})
    EXPECT_EQ(merged({{"managerSessionId", session}}, json::object())["managerSessionId"], 0)
        << session.dump();
  EXPECT_EQ(merged({{"managerSessionId", 4294967295ull}}, json::object())["managerSessionId"],
            4294967295ull);

  EXPECT_EQ(merged(json::object(), {{"securityMode", "open"}})["securityMode"], "open");
  for (const json& mode : {json("SECURE"), json("closed"), json(1)})
    EXPECT_EQ(mergeError(json::object(), {{"securityMode", mode}}),
              "Sig-Net security mode must be secure or open")
        << mode.dump();
}

TEST(SignetSettingsMergeTest, ScopeCommands) {
  struct Case {
    json stored, patch;
    json scopes;
    const char* scope;
  };
  const std::vector<Case> cases = {
      {{{"scopes", {"a", "b"}}, {"scope", "a"}}, {{"deleteScope", "a"}}, {"b", "a"}, "b"},
      {{{"scopes", {"a", "b"}}, {"scope", "a"}},
       {{"deleteScope", "a"}, {"scope", "b"}},
       {"b"},
       "b"},
      {{{"scopes", {"a", "b"}}, {"scope", "a"}}, {{"scopes", {"c"}}}, {"c", "a"}, "c"},
      {{{"scopes", {"a"}}, {"scope", "a"}}, {{"scope", "z"}}, {"a", "z"}, "a"},
      {{{"scopes", {"a", "b"}}, {"scope", "a"}}, {{"deleteScope", "a b"}}, {"a", "b"}, "a"},
      {{{"scopes", {"a"}}, {"scope", "a"}}, {{"deleteScope", 5}}, {"a"}, "a"},
      {{{"scopes", {"a"}}}, {{"deleteScope", "a"}}, {"local"}, "local"},
      {{{"scopes", {"a"}}, {"scope", "a"}}, {{"scope", "A"}}, {"a", "A"}, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump() + " + " + c.patch.dump());
    const json signet = merged(c.stored, c.patch);
    EXPECT_EQ(signet["scopes"], c.scopes);
    EXPECT_EQ(signet["scope"], c.scope);
    EXPECT_FALSE(signet.contains("deleteScope"));
  }
  EXPECT_EQ(mergeError(json::object(), {{"scope", std::string(33, 's')}}),
            "Sig-Net scope must be 1-32 URI-safe characters");
  EXPECT_EQ(mergeError(json::object(), {{"scope", "a/b"}}),
            "Sig-Net scope must be 1-32 URI-safe characters");
}

TEST(SignetSettingsMergeTest, KeySetCommands) {
  const json stored = {{"managerTuidHex", kOwnTuid},
                       {"keySets",
                        {{{"id", "default"}, {"name", "Main"}, {"credentialReference", "ref-1"}},
                         {{"id", "spare"}, {"name", "Spare"}, {"credentialReference", "ref-2"}},
                         {{"id", "empty"}, {"name", "No key"}}}}};
  struct Case {
    const char* name;
    json patch;
    json keySets;
  };
  const std::vector<Case> cases = {
      {"nothing: the key set without a K0 is dropped",
       json::object(),
       {{{"id", "default"}, {"name", "Main"}, {"credentialReference", "ref-1"}},
        {{"id", "spare"}, {"name", "Spare"}, {"credentialReference", "ref-2"}}}},
      {"k0Hex without id updates the default set and names it Default",
       {{"k0Hex", kK0A}},
       {{{"id", "default"},
         {"name", "Default"},
         {"credentialReference", "ref-1"},
         {"k0Hex", kK0AUpper}},
        {{"id", "spare"}, {"name", "Spare"}, {"credentialReference", "ref-2"}}}},
      {"an id of an existing set, no name: renamed Default",
       {{"id", "SPARE"}, {"k0Hex", kK0B}, {"k0SetAt", "2026-12-16T10:00:00Z"}},
       {{{"id", "default"}, {"name", "Main"}, {"credentialReference", "ref-1"}},
        {{"id", "spare"},
         {"name", "Default"},
         {"credentialReference", "ref-2"},
         {"k0Hex", kK0B},
         {"k0SetAt", "2026-12-16T10:00:00Z"}}}},
      {"a new id with a name is appended",
       {{"id", "Stage Left"}, {"name", "Stage"}, {"k0Hex", kK0B}},
       {{{"id", "default"}, {"name", "Main"}, {"credentialReference", "ref-1"}},
        {{"id", "spare"}, {"name", "Spare"}, {"credentialReference", "ref-2"}},
        {{"id", "stageleft"}, {"name", "Stage"}, {"k0Hex", kK0B}}}},
      {"deleteKeySetId",
       {{"deleteKeySetId", "Spare"}},
       {{{"id", "default"}, {"name", "Main"}, {"credentialReference", "ref-1"}}}},
      {"deleteKeySetId of another type only goes away",
       {{"deleteKeySetId", 3}},
       {{{"id", "default"}, {"name", "Main"}, {"credentialReference", "ref-1"}},
        {{"id", "spare"}, {"name", "Spare"}, {"credentialReference", "ref-2"}}}},
      {"a keySets array replaces the list; key sets without K0 go",
       {{"keySets", {{{"id", "New"}, {"k0Hex", kK0A}}, {{"id", "bad"}, {"k0Hex", "12"}}, 5}}},
       {{{"id", "new"}, {"name", "new"}, {"k0Hex", kK0AUpper}}}},
      {"staging fields without a K0 are dropped",
       {{"id", "x"},
        {"name", "n"},
        {"managerGlobalKeyHex", kK0B},
        {"citizenKeyHex", kK0B},
        {"credentialReference", "ref-9"},
        {"managerGlobalKeySetAt", "t"},
        {"citizenKeySetAt", "t"},
        {"k0SetAt", "t"}},
       {{{"id", "default"}, {"name", "Main"}, {"credentialReference", "ref-1"}},
        {{"id", "spare"}, {"name", "Spare"}, {"credentialReference", "ref-2"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json signet = merged(stored, c.patch);
    EXPECT_EQ(signet["keySets"], c.keySets);
    for (const char* key :
         {"id", "name", "k0Hex", "k0Passphrase", "credentialReference", "managerGlobalKeyHex",
          "citizenKeyHex", "k0SetAt", "managerGlobalKeySetAt", "citizenKeySetAt", "deleteKeySetId"})
      EXPECT_FALSE(signet.contains(key)) << key;
  }
}

TEST(SignetSettingsMergeTest, K0FromPassphraseWinsOverHex) {
  const json signet = merged(json::object(), {{"k0Passphrase", kPassphrase}, {"k0Hex", kK0B}});
  ASSERT_EQ(signet["keySets"].size(), 1u);
  std::optional<signet::SecretKey> k0 =
      signet::deriveK0FromPassphrase(signet::asBytes(kPassphrase));
  EXPECT_EQ(signet["keySets"][0]["k0Hex"], upperHex(k0->bytes()));
  EXPECT_EQ(signet["keySets"][0]["id"], "default");
  EXPECT_EQ(signet["keySets"][0]["name"], "Default");
  EXPECT_EQ(signet.dump().find(kPassphrase), std::string::npos);
}

TEST(SignetSettingsMergeTest, RefusedInputThrowsFixedTexts) {
  const json withBadId = {{"keySets", {{{"id", 5}, {"name", "x"}}}}};
  struct Case {
    json stored, patch;
    std::string error;
  };
  const std::vector<Case> cases = {
      {json::object(),
       {{"k0Hex", std::string(kK0A).substr(1)}},
       "Sig-Net K0 must be 64 hex characters"},
      {json::object(), {{"k0Hex", 5}}, "Sig-Net K0 must be 64 hex characters"},
      {json::object(), {{"k0Passphrase", 5}}, "Sig-Net K0 passphrase must be text"},
      {json::object(),
       {{"k0Passphrase", "short"}},
       "Sig-Net K0 passphrase invalid: Passphrase must be at least 10 characters"},
      {json::object(),
       {{"k0Passphrase", "aaaBBB111!!!x"}},
       "Sig-Net K0 passphrase invalid: Passphrase must not contain more than two identical "
       "characters in a row"},
      {json::object(), {{"k0Hex", kK0A}, {"id", 5}}, "type must be string, but is number"},
      {withBadId, {{"deleteKeySetId", "x"}}, "type must be string, but is number"},
      {withBadId, {{"k0Hex", kK0A}}, "type must be string, but is number"},
      {{{"keySets", {{{"id", 5}, {"k0Hex", kK0A}}}}},
       json::object(),
       "type must be string, but is number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch.dump());
    const std::string error = mergeError(c.stored, c.patch);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // A key set without K0 may keep a non-text id: nobody reads it.
  EXPECT_NO_THROW(merged(withBadId, json::object()));
}

TEST(SignetSettingsMergeTest, MergeReportsWhetherTheDocumentChanged) {
  json document = documentWith({{"scope", "venue"}, {"k0Hex", kK0A}});
  EXPECT_TRUE(mergeSignetSettings(document));
  const json once = document;
  EXPECT_FALSE(mergeSignetSettings(document));
  EXPECT_EQ(document, once);
  json notAnObject = {{"server", {{"protocols", {{"signet", 5}}}}}};
  EXPECT_TRUE(mergeSignetSettings(notAnObject));
  EXPECT_TRUE(notAnObject["server"]["protocols"]["signet"].is_object());
}

TEST(SignetSettingsMergeTest, SessionCounterAdvancesAtRuntimeStartOrResets) {
  struct Case {
    json stored;
    uint32_t session;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"managerSessionId", 41}}, 42, ""},
      {{{"managerSessionId", 4294967296ull}}, 1, ""},
      {{{"managerSessionId", 41}, {"securityMode", "open"}}, 41, ""},
      {{{"managerSessionId", 4294967295ull}, {"securityMode", "open"}}, 4294967295u, ""},
      {{{"managerSessionId", 4294967295ull}}, 1, "Sig-Net manager session ID is exhausted"},
      {{{"securityMode", "none"}}, 1, "Sig-Net security mode must be secure or open"},
      {{{"keySets", {{{"k0Hex", kK0A}, {"id", false}}}}}, 1, "type must be string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    json stored = c.stored;
    stored["managerTuidHex"] = kOwnTuid;
    stored["mode"] = "active";
    stored["keySets"] = stored.value("keySets", json{{{"credentialReference", "ref-1"}}});
    json document = documentWith(stored);
    std::string error;
    EXPECT_TRUE(advanceSignetManagerSessionId(document, error));
    const json& signet = document["server"]["protocols"]["signet"];
    EXPECT_EQ(signet["managerSessionId"], c.session);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(signet["managerTuidHex"], kOwnTuid);
      EXPECT_EQ(signet["mode"], "active");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      // Reset to safe defaults: passive, a new TUID, no key sets.
      EXPECT_EQ(signet["mode"], "passive");
      EXPECT_EQ(signet["keySets"], json::array());
      EXPECT_NE(signet["managerTuidHex"], kOwnTuid);
      EXPECT_EQ(signet["securityMode"], "secure");
    }
  }
}

class StoreSecretsTest : public ::testing::Test {
 protected:
  FakeSignetCredentialStore store;
  json previous = documentWith({{"keySets",
                                 {{{"id", "default"}, {"credentialReference", "ref-old"}},
                                  {{"id", "spare"}, {"credentialReference", "ref-spare"}}}}});
  json document =
      documentWith({{"keySets",
                     {{{"id", "default"}, {"credentialReference", "ref-old"}, {"k0Hex", kK0AUpper}},
                      {{"id", "spare"}, {"credentialReference", "ref-spare"}},
                      {{"id", "bad"}, {"k0Hex", "xyz"}}}}});
  const json& keySets() { return document["server"]["protocols"]["signet"]["keySets"]; }
};

TEST_F(StoreSecretsTest, MovesK0IntoTheStoreAndRetiresWhatIsNoLongerNamed) {
  SignetCredentialTransaction transaction(&store);
  std::string error;
  ASSERT_TRUE(storeSignetSecrets(previous, document, store, transaction, &error));
  const std::string reference = keySets()[0]["credentialReference"];
  EXPECT_EQ(reference.size(), 53u);
  EXPECT_FALSE(keySets()[0].contains("k0Hex"));
  EXPECT_EQ(store.entries.at(reference), signet::test::fromHex(kK0A));  // raw bytes, not hex
  EXPECT_EQ(keySets()[1]["credentialReference"], "ref-spare");
  EXPECT_EQ(keySets()[2]["k0Hex"], "xyz");
  EXPECT_EQ(transaction.writtenReferences, std::vector<std::string>{reference});
  EXPECT_EQ(transaction.retiredReferences, std::vector<std::string>{"ref-old"});
  EXPECT_EQ(collectCredentialReferences(document),
            (std::vector<std::string>{reference, "ref-spare"}));

  // Retired only at commit, written kept.
  store.entries["ref-old"] = {1};
  EXPECT_TRUE(transaction.commit().empty());
  EXPECT_EQ(store.entries.count("ref-old"), 0u);
  EXPECT_EQ(store.entries.count(reference), 1u);
}

TEST_F(StoreSecretsTest, AnUncommittedTransactionErasesWhatItWrote) {
  {
    SignetCredentialTransaction transaction(&store);
    ASSERT_TRUE(storeSignetSecrets(previous, document, store, transaction, nullptr));
    EXPECT_EQ(store.entries.size(), 1u);
  }
  EXPECT_TRUE(store.entries.empty());
  EXPECT_EQ(store.erased.size(), 1u);  // nothing retired was touched
}

TEST_F(StoreSecretsTest, CommitListsWhatCouldNotBeErased) {
  SignetCredentialTransaction transaction(&store);
  ASSERT_TRUE(storeSignetSecrets(previous, document, store, transaction, nullptr));
  store.refuseErase = true;
  EXPECT_EQ(transaction.commit(), std::vector<std::string>{"ref-old"});
}

TEST_F(StoreSecretsTest, CollisionsAreRetriedUpToALimit) {
  store.alreadyExistsAnswers = 7;
  {
    SignetCredentialTransaction transaction(&store);
    EXPECT_TRUE(storeSignetSecrets(previous, document, store, transaction, nullptr));
  }
  json again = documentWith({{"keySets", {{{"k0Hex", kK0A}}}}});
  store.alreadyExistsAnswers = 8;
  SignetCredentialTransaction transaction(&store);
  std::string error;
  EXPECT_FALSE(storeSignetSecrets(previous, again, store, transaction, &error));
  EXPECT_EQ(error, "Sig-Net credential reference collision limit reached");
}

TEST_F(StoreSecretsTest, StoreRefusalsGiveTheStoreMessage) {
  store.refuseWrites = true;
  for (const std::string message : {"Sig-Net credential directory is unavailable", ""}) {
    store.writeMessage = message;
    json copy = document;
    SignetCredentialTransaction transaction(&store);
    std::string error;
    EXPECT_FALSE(storeSignetSecrets(previous, copy, store, transaction, &error));
    EXPECT_EQ(error, message.empty() ? "Sig-Net credential could not be encrypted" : message);
    EXPECT_TRUE(transaction.writtenReferences.empty());
  }
}

}  // namespace
