#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "SignetSecretRedaction.h"

namespace {

using nlohmann::json;

TEST(SignetSecretRedactionTest, NamesTheFourSecretMembersOnly) {
  for (const char* name : {"k0Hex", "k0Passphrase", "managerGlobalKeyHex", "citizenKeyHex"})
    EXPECT_TRUE(isSignetSecretMember(name)) << name;
  for (const char* name : {"k0SetAt", "credentialReference", "K0Hex", "hasK0", ""})
    EXPECT_FALSE(isSignetSecretMember(name)) << name;
}

TEST(SignetSecretRedactionTest, RedactsAtAnyDepthAndKeepsTheRest) {
  json patch = {{"server",
                 {{"protocols",
                   {{"signet",
                     {{"k0Passphrase", "Lantern+Rig=2049"},
                      {"k0SetAt", "t"},
                      {"keySets", {{{"k0Hex", "AB"}, {"id", "x"}}, {{"citizenKeyHex", 5}}}}}}}}}}};
  redactSignetSecrets(patch);
  const json& signet = patch["server"]["protocols"]["signet"];
  EXPECT_EQ(signet["k0Passphrase"], "[redacted]");
  EXPECT_EQ(signet["k0SetAt"], "t");
  EXPECT_EQ(signet["keySets"][0]["k0Hex"], "[redacted]");
  EXPECT_EQ(signet["keySets"][0]["id"], "x");
  EXPECT_EQ(signet["keySets"][1]["citizenKeyHex"], "[redacted]");
}

// The walk keeps its own list of what is left to visit: 100,000 levels take no more stack
// than one.
TEST(SignetSecretRedactionTest, RedactsAtAHundredThousandLevelsWithoutRecursing) {
  json root = json::object();
  json* level = &root;
  for (int i = 0; i < 100000; ++i) level = &(*level)[i % 2 ? "a" : "b"];
  (*level)["password"] = "Deep-Secret";
  (*level)["k0Hex"] = "AB";
  EXPECT_TRUE(redactLoggedSecrets(root));
  EXPECT_EQ((*level)["password"], "[redacted]");
  EXPECT_EQ((*level)["k0Hex"], "[redacted]");
  (*level)["k0Hex"] = "CD";
  redactSignetSecrets(root);
  EXPECT_EQ((*level)["k0Hex"], "[redacted]");
}

TEST(SignetSecretRedactionTest, RedactsPayloadTextsWholeOrCut) {
  struct Case {
    const char* text;
    const char* redacted;
  };
  const std::vector<Case> cases = {
      {R"({"k0Hex":"ABCD","scope":"a"})", R"({"k0Hex":"[redacted]","scope":"a"})"},
      {R"({"signet": {"k0Passphrase" : "Lantern+Rig=2049", "id": "x)",
       R"({"signet": {"k0Passphrase" : "[redacted]", "id": "x)"},
      {R"({"a":1,"managerGlobalKeyHex":"00112233)", R"({"a":1,"managerGlobalKeyHex":"[redacted]")"},
      {R"({"citizenKeyHex": 12345, "k0Hex":"a\"b", "x": [)",
       R"({"citizenKeyHex": "[redacted]", "k0Hex":"[redacted]", "x": [)"},
      {R"(not json at all "k0Hex")", R"(not json at all "k0Hex")"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactSignetSecretsInText(c.text), c.redacted) << c.text;
}

TEST(SignetSecretRedactionTest, WipeLeavesNoSecretText) {
  json value = {{"k0Hex", "ABCDEF"}, {"list", {{{"k0Passphrase", "secret"}}}}, {"name", "kept"}};
  wipeSignetSecrets(value);
  EXPECT_EQ(value.dump().find("ABCDEF"), std::string::npos);
  EXPECT_EQ(value.dump().find("secret"), std::string::npos);
  EXPECT_EQ(value["name"], "kept");
}

}  // namespace
