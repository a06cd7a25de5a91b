// A seeded stand-in for a fuzz target of the settings merge and readers: random patches of
// the Sig-Net object, built from its own keys with values of every JSON type, either merge or
// throw one of the merge's own errors, and the readers then accept the result.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "FakeSignetCredentialStore.h"
#include "SignetCredentialTransaction.h"
#include "SignetSettings.h"
#include "SignetSettingsMerge.h"

namespace {

using nlohmann::json;

const std::vector<std::string> kKeys = {"managerTuidHex",
                                        "managerSessionId",
                                        "manufacturerCode",
                                        "securityMode",
                                        "scope",
                                        "scopes",
                                        "deleteScope",
                                        "deleteKeySetId",
                                        "id",
                                        "name",
                                        "k0Hex",
                                        "k0Passphrase",
                                        "keySets",
                                        "k0SetAt",
                                        "credentialReference",
                                        "mode",
                                        "signedDebugWarningsEnabled"};

json randomValue(std::mt19937& rng, int depth) {
  static const std::vector<json> kAtoms = {
      nullptr,
      true,
      -1,
      0,
      4294967295ull,
      4294967296ull,
      1.5,
      "",
      "local",
      "a b",
      "open",
      "secure",
      "7FF08000ABCD",
      "7ff07fffffff",
      "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF",
      "short",
      "ref-1"};
  const unsigned pick = rng() % (depth > 2 ? 1 : 4);
  if (pick == 1) {
    json list = json::array();
    for (unsigned i = rng() % 4; i > 0; --i) list.push_back(randomValue(rng, depth + 1));
    return list;
  }
  if (pick == 2) {
    json object = json::object();
    for (unsigned i = rng() % 5; i > 0; --i)
      object[kKeys[rng() % kKeys.size()]] = randomValue(rng, depth + 1);
    return object;
  }
  return kAtoms[rng() % kAtoms.size()];
}

TEST(SignetSettingsMergeFuzzTest, RandomPatchesMergeOrThrowTheirOwnErrors) {
  std::mt19937 rng(20261217);
  signet::test::FakeSignetCredentialStore store;
  store.entries["ref-1"] = std::vector<uint8_t>(32, 7);
  int merged = 0;
  for (int i = 0; i < 1500; ++i) {
    json signet = json::object();
    for (unsigned k = rng() % 8; k > 0; --k) {
      const std::string& key = kKeys[rng() % kKeys.size()];
      json value = randomValue(rng, 0);
      // A passphrase that passes the policy costs 100,000 rounds; keep those out.
      if (key == "k0Passphrase" && value.is_string()) value = "short";
      signet[key] = std::move(value);
    }
    json document = {{"server", {{"protocols", {{"signet", signet}}}}}};
    const json previous = document;
    try {
      mergeSignetSettings(document);
    } catch (const std::runtime_error&) {
      continue;
    } catch (const json::exception&) {
      continue;
    }
    ++merged;
    // A merged document is in normal form: merging again changes nothing.
    json again = document;
    EXPECT_FALSE(mergeSignetSettings(again)) << signet.dump();
    EXPECT_TRUE(parseSignetSettings(document, &store).has_value()) << signet.dump();
    signetDiscoveryJson(document, &store);
    SignetCredentialTransaction transaction(&store);
    EXPECT_TRUE(storeSignetSecrets(previous, document, store, transaction, nullptr));
  }
  EXPECT_GT(merged, 300);
}

}  // namespace
