#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "FakeSignetCredentialStore.h"
#include "KeyDerivation.h"
#include "SignetSettings.h"
#include "SignetTestBytes.h"

namespace {

using nlohmann::json;
using signet::test::FakeSignetCredentialStore;
using signet::test::toHex;

constexpr const char* kSettingsK0A =
    "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
constexpr const char* kSettingsK0B =
    "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA99887766554433221100";

json settingsWith(json signet) { return json{{"server", {{"protocols", {{"signet", signet}}}}}}; }

TEST(SignetSettingsTest, ProtocolSettingsFindTheNamedObjectOnly) {
  const json document = {
      {"server",
       {{"protocols", {{"rdm", json::object()}, {"signet", {{"scope", "a"}}}, {"llrp", 5}}}}}};
  ASSERT_NE(protocolSettings(document, 8), nullptr);
  EXPECT_EQ((*protocolSettings(document, 8))["scope"], "a");
  EXPECT_NE(protocolSettings(document, 1), nullptr);
  EXPECT_EQ(protocolSettings(document, 4), nullptr);  // not an object
  EXPECT_EQ(protocolSettings(document, 2), nullptr);  // missing
  EXPECT_EQ(protocolSettings(document, 3), nullptr);  // no such protocol
  EXPECT_EQ(protocolSettings(json::array(), 8), nullptr);
  EXPECT_EQ(protocolSettings(json{{"server", {{"protocols", 1}}}}, 8), nullptr);
}

TEST(SignetSettingsTest, GettersAreStrictAboutTypes) {
  const json signet = {{"flag", true},      {"flagText", "true"}, {"text", "x"},
                       {"number", 7},       {"negative", -1},     {"fraction", 1.5},
                       {"numberText", "7"}, {"big", 70000},       {"huge", 4294967296ull + 5}};
  EXPECT_TRUE(signetSettingBool(&signet, "flag", false));
  EXPECT_FALSE(signetSettingBool(&signet, "flagText", false));
  EXPECT_EQ(signetSettingString(&signet, "text", "d"), "x");
  EXPECT_EQ(signetSettingString(&signet, "number", "d"), "d");
  EXPECT_EQ(signetSettingNumber(&signet, "number", 1), 7u);
  EXPECT_EQ(signetSettingNumber(&signet, "negative", 1), 1u);
  EXPECT_EQ(signetSettingNumber(&signet, "fraction", 1), 1u);
  EXPECT_EQ(signetSettingNumber(&signet, "numberText", 1), 1u);
  EXPECT_EQ(signetSettingNumber(&signet, "huge", 1), 5u);
  EXPECT_EQ(uint16_t(signetSettingNumber(&signet, "big", 0)), 4464u);
  EXPECT_EQ(signetSettingNumber(nullptr, "number", 9), 9u);
}

TEST(SignetSettingsTest, NormalisesIdsScopesAndHex) {
  EXPECT_EQ(normalizeKeySetId("Stage Left!"), "stageleft");
  EXPECT_EQ(normalizeKeySetId("Key_Set-2"), "key_set-2");
  EXPECT_EQ(normalizeKeySetId("!?."), "default");
  EXPECT_EQ(normalizeKeySetId(""), "default");
  EXPECT_EQ(normalizeSignetScope("Venue.Main~1"), "Venue.Main~1");
  EXPECT_EQ(normalizeSignetScope(std::string(32, 's')), std::string(32, 's'));
  EXPECT_EQ(normalizeSignetScope(std::string(33, 's')), "");
  EXPECT_EQ(normalizeSignetScope("has blank"), "");
  EXPECT_EQ(normalizeSignetScope(""), "");

  EXPECT_TRUE(parseTuidHex("7ff08000abCD"));
  EXPECT_FALSE(parseTuidHex("7ff08000abc"));
  EXPECT_FALSE(parseTuidHex("7ff08000abcde"));
  EXPECT_FALSE(parseTuidHex("7ff08000abcg"));
  EXPECT_TRUE(parseK0Hex(kSettingsK0A));
  EXPECT_FALSE(parseK0Hex(std::string(kSettingsK0A).substr(1)));
}

TEST(SignetSettingsTest, CollectsScopesInOrderWithoutRepeats) {
  struct Case {
    const char* signet;
    std::vector<std::string> scopes;
  };
  const std::vector<Case> cases = {
      {R"({"scopes": ["a", "a", "has blank", 5], "scope": "b"})", {"a", "b"}},
      {R"({})", {"local"}},
      {R"({"scopes": "a", "scope": 3})", {"local"}},
      {R"({"scopes": ["a"], "scope": "a"})", {"a"}},
      {R"({"scopes": ["ssssssssssssssssssssssssssssssssx"]})", {"local"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(collectSignetScopes(json::parse(c.signet)), c.scopes) << c.signet;
}

TEST(SignetSettingsTest, ParsesTheEngineRecord) {
  FakeSignetCredentialStore store;
  std::vector<uint8_t> k0b = signet::test::fromHex(kSettingsK0B);
  store.entries["ref-b"] = k0b;
  const json document = settingsWith({
      {"managerTuidHex", "7fF080001a2B"},
      {"managerSessionId", 42},
      {"manufacturerCode", 70000},
      {"securityMode", "open"},
      {"signedDebugWarningsEnabled", true},
      {"scopes", {"venue", "venue"}},
      {"scope", "local"},
      {"keySets",
       {{{"id", "Stage-Left_1"}, {"k0Hex", kSettingsK0A}},
        {{"id", "b"}, {"name", "Backstage"}, {"credentialReference", "ref-b"}},
        {{"id", "missing"}, {"credentialReference", "ref-gone"}},
        {{"id", "nothing"}},
        5}},
  });
  std::optional<SignetSettings> settings = parseSignetSettings(document, &store);
  ASSERT_TRUE(settings);
  EXPECT_EQ(toHex(settings->managerTuid), "7ff080001a2b");
  EXPECT_EQ(settings->managerSessionId, 42u);
  EXPECT_EQ(settings->manufacturerCode, 4464u);
  EXPECT_EQ(settings->productVariantId, 1u);
  EXPECT_TRUE(settings->openSecurity);
  EXPECT_TRUE(settings->signedDebugWarningsEnabled);
  EXPECT_EQ(settings->scopes, (std::vector<std::string>{"venue", "local"}));
  EXPECT_EQ(settings->scope, "venue");
  ASSERT_EQ(settings->keySets.size(), 2u);
  EXPECT_EQ(settings->keySets[0].name, "stage-left_1");
  EXPECT_EQ(settings->keySets[0].label, "stage-left_1");
  EXPECT_EQ(settings->keySets[1].name, "b");
  EXPECT_EQ(settings->keySets[1].label, "Backstage");
  EXPECT_EQ(toHex(settings->keySets[1].k0.bytes()), toHex(k0b));
  // The first key set in document order is the active one.
  EXPECT_TRUE(settings->activeK0.equals(settings->keySets[0].k0));
  std::optional<signet::SecretKey> k0a = parseK0Hex(kSettingsK0A);
  EXPECT_TRUE(settings->activeK0.equals(*k0a));
  EXPECT_TRUE(settings->activeManagerGlobalKey.equals(
      *signet::deriveRoleKey(*k0a, signet::KeyRole::ManagerGlobal)));
  EXPECT_TRUE(
      settings->activeCitizenKey.equals(*signet::deriveRoleKey(*k0a, signet::KeyRole::Citizen)));
  EXPECT_TRUE(validateSignetSettings(document, &store));

  // Without a store only the hex key set is usable.
  EXPECT_EQ(parseSignetSettings(document, nullptr)->keySets.size(), 1u);
}

TEST(SignetSettingsTest, ParseDefaultsAndRefusals) {
  struct Case {
    const char* signet;
    bool parses;
    uint32_t sessionId;
    bool open;
    size_t keySets;
  };
  const std::vector<Case> cases = {
      {R"({"managerTuidHex": "7FF080000001"})", true, 1, false, 0},
      {R"({"managerTuidHex": "0102030405AA", "managerSessionId": -4})", true, 1, false, 0},
      {R"({"managerTuidHex": "0102030405AA", "managerSessionId": 2.5})", true, 1, false, 0},
      {R"({"managerTuidHex": "0102030405AA", "managerSessionId": "9"})", true, 1, false, 0},
      {R"({"managerTuidHex": "0102030405AA", "securityMode": "OPEN"})", true, 1, false, 0},
      {R"({"managerTuidHex": "0102030405AA", "securityMode": 1})", true, 1, false, 0},
      {R"({"managerTuidHex": "0102030405A"})", false, 0, false, 0},
      {R"({"managerTuidHex": "0102030405AAB"})", false, 0, false, 0},
      {R"({"managerTuidHex": "0102030405AG"})", false, 0, false, 0},
      {R"({"managerTuidHex": 12})", false, 0, false, 0},
      {R"({})", false, 0, false, 0},
      {R"({"managerTuidHex": "0102030405AA", "keySets": {"id": "x"}})", true, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signet);
    const json document = settingsWith(json::parse(c.signet));
    std::optional<SignetSettings> settings = parseSignetSettings(document, nullptr);
    ASSERT_EQ(settings.has_value(), c.parses);
    EXPECT_FALSE(validateSignetSettings(document, nullptr));
    if (!settings) continue;
    EXPECT_EQ(settings->managerSessionId, c.sessionId);
    EXPECT_EQ(settings->openSecurity, c.open);
    EXPECT_EQ(settings->scopes, std::vector<std::string>{"local"});
    EXPECT_EQ(settings->scope, "local");
    EXPECT_TRUE(settings->activeK0.isZero());
  }
  EXPECT_FALSE(parseSignetSettings(json::object(), nullptr));
}

TEST(SignetSettingsTest, NonTextKeySetMembersThrowTheTypeError) {
  FakeSignetCredentialStore store;
  for (const char* keySet : {R"({"k0Hex": "%K0%", "name": 5})", R"({"k0Hex": "%K0%", "id": 1})",
                             R"({"k0Hex": 7})", R"({"credentialReference": true})"}) {
    SCOPED_TRACE(keySet);
    std::string text = keySet;
    if (size_t at = text.find("%K0%"); at != std::string::npos) text.replace(at, 4, kSettingsK0A);
    const json document = settingsWith(
        {{"managerTuidHex", "7FF080000001"}, {"keySets", json::array({json::parse(text)})}});
    EXPECT_THROW(parseSignetSettings(document, &store), json::type_error);
  }
  const json numberName = settingsWith(
      {{"managerTuidHex", "7FF080000001"}, {"keySets", {{{"k0Hex", kSettingsK0A}, {"name", 5}}}}});
  try {
    signetDiscoveryJson(numberName, nullptr);
    FAIL() << "no type error";
  } catch (const json::type_error& error) {
    EXPECT_NE(std::string(error.what()).find("type must be string, but is number"),
              std::string::npos);
  }
}

TEST(SignetSettingsTest, DiscoveryViewShowsFlagsAndTimesOnly) {
  FakeSignetCredentialStore store;
  store.entries["ref-b"] = signet::test::fromHex(kSettingsK0B);
  store.entries["ref-short"] = {1, 2, 3};
  const json document = settingsWith({
      {"managerTuidHex", "7FF080001A2B"},
      {"manufacturerCode", 70000},
      {"securityMode", "Open"},
      {"scopes", {"venue"}},
      {"keySets",
       {{{"id", "Gone"}, {"credentialReference", "ref-gone"}, {"k0SetAt", "2026-01-02T03:04:05Z"}},
        {{"id", "b"}, {"name", "Backstage"}, {"credentialReference", "ref-b"}},
        {{"id", "short"}, {"credentialReference", "ref-short"}},
        {{"id", "hex"}, {"k0Hex", kSettingsK0A}},
        {{"id", "none"}, {"name", 5}}}},
  });
  const json view = signetDiscoveryJson(document, &store);
  EXPECT_EQ(view["scope"], "venue");
  EXPECT_EQ(view["scopes"], json({"venue"}));
  EXPECT_EQ(view["managerTuidHex"], "7FF080001A2B");
  EXPECT_EQ(view["manufacturerCode"], 4464);
  EXPECT_EQ(view["productVariantId"], 1);
  EXPECT_EQ(view["securityMode"], "secure");
  EXPECT_EQ(view["signedDebugWarningsEnabled"], false);
  ASSERT_EQ(view["keySets"].size(), 4u);
  const json& gone = view["keySets"][0];
  EXPECT_EQ(gone["id"], "gone");
  EXPECT_EQ(gone["name"], "Default");
  EXPECT_EQ(gone["hasK0"], false);
  EXPECT_EQ(gone["hasManagerGlobalKey"], false);
  EXPECT_EQ(gone["hasCitizenKey"], false);
  EXPECT_EQ(gone["k0SetAt"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(view["keySets"][1]["hasK0"], true);
  EXPECT_EQ(view["keySets"][2]["hasK0"], false);
  EXPECT_EQ(view["keySets"][3]["hasK0"], true);
  // The first entry decides the view's own K0 flag; the others only need an entry.
  EXPECT_EQ(view["hasK0"], false);
  EXPECT_EQ(view["hasManagerGlobalKey"], true);
  EXPECT_EQ(view["hasCitizenKey"], true);
  EXPECT_EQ(view["k0SetAt"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(view["managerGlobalKeySetAt"], "");
  const std::string text = view.dump();
  for (const char* absent : {"ref-b", "ref-gone", "credentialReference", "k0Hex", "00112233"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;

  // Without a store a stored K0 cannot be confirmed.
  EXPECT_EQ(signetDiscoveryJson(document, nullptr)["keySets"][1]["hasK0"], false);

  const json empty = signetDiscoveryJson(json::object(), nullptr);
  EXPECT_EQ(empty["scope"], "local");
  EXPECT_EQ(empty["scopes"], json({"local"}));
  EXPECT_EQ(empty["hasK0"], false);
  EXPECT_EQ(empty["hasManagerGlobalKey"], false);
  EXPECT_EQ(empty["keySets"], json::array());
  EXPECT_EQ(empty["managerTuidHex"], "");
}

}  // namespace
