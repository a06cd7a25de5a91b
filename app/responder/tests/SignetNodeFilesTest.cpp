// The Sig-Net node's files: session id advances (bare-number and JSON files, the last id, other
// keys kept), the state file's limits on write and read, the plain-text key strip and the wipe,
// and that a failed move never costs the previous file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "ResponderCredentialStore.h"
#include "SignetNodeFiles.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string fileContents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

SignetNodeState sampleState() {
  SignetNodeState state;
  state.sessionId = 9;
  state.changeCount = 4;
  state.deviceLabel = "Stage left";
  state.endpointUniverse = 12;
  state.endpointLabel = "Wash";
  state.endpointDirection = 5;
  state.rdmConfig = 2;
  state.networkPresent = true;
  state.ipv4Mode = 1;
  state.ipv4Address = 0x0A000005;
  state.ipv4Netmask = 0xFF000000;
  state.ipv4Gateway = 0x0A000001;
  return state;
}

class SignetNodeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("signet-node-files-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    session = folder / "state" / "device.signet-session";
    config = folder / "device.json";
  }
  void TearDown() override { fs::remove_all(folder); }

  fs::path folder;
  fs::path session;
  fs::path config;
};

TEST_F(SignetNodeFilesTest, SessionIdAdvancesFromNothingABareNumberOrJson) {
  EXPECT_EQ(advanceSignetSessionId(session), 1u);  // the parent folder is made for it
  EXPECT_EQ(fileContents(session), "{\n  \"session_id\": 1\n}\n");

  writeText(session, "  41\n");
  EXPECT_EQ(advanceSignetSessionId(session), 42u);
  EXPECT_EQ(fileContents(session), "{\n  \"session_id\": 42\n}\n");

  writeText(session, R"({"session_id": 7, "device_label": "kept", "zeta": [1]})");
  EXPECT_EQ(advanceSignetSessionId(session), 8u);
  EXPECT_EQ(json::parse(fileContents(session)),
            json::parse(R"({"device_label": "kept", "session_id": 8, "zeta": [1]})"));
  EXPECT_FALSE(fs::exists(session.string() + ".tmp"));

  EXPECT_EQ(advanceSignetSessionId(""), std::nullopt);
}

TEST_F(SignetNodeFilesTest, SessionIdNeverWrapsAndBadFilesAreLeftAlone) {
  fs::create_directories(session.parent_path());
  for (const char* text :
       {"4294967295", "4294967296", "99999999999999999999999", R"({"session_id": 4294967295})",
        R"({"session_id": -3})", R"({"session_id": 2.5})", R"({"session_id": "3"})",
        R"({"other": 1})", "[1]", "{broken", "", "abc", "-4"}) {
    SCOPED_TRACE(text);
    writeText(session, text);
    EXPECT_EQ(advanceSignetSessionId(session), std::nullopt);
    EXPECT_EQ(fileContents(session), text);
  }
}

TEST_F(SignetNodeFilesTest, AFailedMoveKeepsThePreviousFileAndTheStagedOne) {
  // A non-empty folder in the target's place makes the rename fail.
  fs::create_directories(session / "inside");
  EXPECT_FALSE(saveSignetNodeState(session, sampleState()));
  EXPECT_TRUE(fs::is_directory(session / "inside"));
  const std::optional<SignetNodeState> staged = loadSignetNodeState(session.string() + ".tmp");
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->deviceLabel, "Stage left");
  EXPECT_EQ(advanceSignetSessionId(session), std::nullopt);
  EXPECT_TRUE(fs::is_directory(session / "inside"));
}

TEST_F(SignetNodeFilesTest, StateRoundTripsAndOptionalKeysTakeTheirDefaults) {
  const SignetNodeState state = sampleState();
  ASSERT_TRUE(saveSignetNodeState(session, state));
  const json written = json::parse(fileContents(session));
  EXPECT_EQ(written.size(), 12u);
  EXPECT_EQ(written["network_ipv4_address"], 0x0A000005);
  std::optional<SignetNodeState> loaded = loadSignetNodeState(session);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->sessionId, 9u);
  EXPECT_EQ(loaded->changeCount, 4u);
  EXPECT_EQ(loaded->deviceLabel, "Stage left");
  EXPECT_EQ(loaded->endpointUniverse, 12u);
  EXPECT_EQ(loaded->endpointLabel, "Wash");
  EXPECT_EQ(loaded->endpointDirection, 5u);
  EXPECT_EQ(loaded->rdmConfig, 2u);
  EXPECT_TRUE(loaded->networkPresent);
  EXPECT_EQ(loaded->ipv4Mode, 1u);
  EXPECT_EQ(loaded->ipv4Netmask, 0xFF000000u);
  EXPECT_EQ(loaded->ipv4Gateway, 0x0A000001u);

  writeText(session, R"({"session_id": 3, "change_count": 1, "device_label": "a",
                         "multicast_override": 0, "endpoint_universe": 1, "endpoint_label": ""})");
  loaded = loadSignetNodeState(session);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->endpointDirection, 1u);
  EXPECT_EQ(loaded->rdmConfig, 3u);
  EXPECT_FALSE(loaded->networkPresent);
  EXPECT_EQ(loaded->ipv4Address, 0u);
}

TEST_F(SignetNodeFilesTest, StatesOutsideTheLimitsAreNeitherWrittenNorRead) {
  const auto broken = [](auto change) {
    SignetNodeState state = sampleState();
    change(state);
    return state;
  };
  const SignetNodeState refused[] = {
      broken([](SignetNodeState& s) { s.sessionId = 0; }),
      broken([](SignetNodeState& s) { s.multicastOverride = 1; }),
      broken([](SignetNodeState& s) { s.endpointUniverse = 64000; }),
      broken([](SignetNodeState& s) { s.deviceLabel = std::string(65, 'd'); }),
      broken([](SignetNodeState& s) { s.endpointLabel = std::string(65, 'e'); }),
      broken([](SignetNodeState& s) { s.endpointDirection = 8; }),
      broken([](SignetNodeState& s) { s.rdmConfig = 4; }),
      broken([](SignetNodeState& s) { s.ipv4Mode = 2; }),
  };
  for (size_t i = 0; i < std::size(refused); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(saveSignetNodeState(session, refused[i]));
    EXPECT_FALSE(fs::exists(session));
  }
  SignetNodeState labels = sampleState();
  labels.deviceLabel = std::string(64, 'd');
  labels.networkPresent = false;
  labels.ipv4Mode = 9;  // only checked with a network
  EXPECT_TRUE(saveSignetNodeState(session, labels));

  const json good = json::parse(R"({"session_id": 3, "change_count": 1, "device_label": "a",
      "multicast_override": 0, "endpoint_universe": 1, "endpoint_label": "",
      "network_ipv4_mode": 0, "network_ipv4_address": 1, "network_ipv4_netmask": 2,
      "network_ipv4_gateway": 3})");
  const std::pair<const char*, json> unreadable[] = {{"multicast_override", 1},
                                                     {"endpoint_universe", 64000},
                                                     {"change_count", 65536},
                                                     {"session_id", -1},
                                                     {"endpoint_label", std::string(65, 'x')},
                                                     {"endpoint_direction", 8},
                                                     {"rdm_config", 4},
                                                     {"network_ipv4_mode", 2},
                                                     {"device_label", 5},
                                                     {"network_ipv4_gateway", 1.5}};
  for (const auto& [key, value] : unreadable) {
    SCOPED_TRACE(key);
    json document = good;
    document[key] = value;
    writeText(session, document.dump());
    EXPECT_EQ(loadSignetNodeState(session), std::nullopt);
  }
  for (const char* missing : {"session_id", "device_label", "endpoint_label",
                              "network_ipv4_gateway", "network_ipv4_mode"}) {
    SCOPED_TRACE(missing);
    json document = good;
    document.erase(missing);
    writeText(session, document.dump());
    EXPECT_EQ(loadSignetNodeState(session), std::nullopt);
  }
  writeText(session, "41\n");
  EXPECT_EQ(loadSignetNodeState(session), std::nullopt);
}

TEST_F(SignetNodeFilesTest, NodeHandlersPersistWhatTheNodeAccepted) {
  signet::NodeConfig config;
  config.sessionId = 77;
  config.configurationRevision = 5;
  signet::NodeRootData root;
  root.deviceLabel = "Renamed";
  root.network.present = true;
  root.network.ipv4Address = 0xC0A80114;
  root.network.ipv4Netmask = 0xFFFFFF00;
  signet::NodeEndpointData endpoint;
  endpoint.universe = 300;
  endpoint.label = "Spot";
  endpoint.direction = 1;
  endpoint.rdmConfig = 1;
  ASSERT_TRUE(saveSignetNodeState(session, signetNodeStateOf(config, root, endpoint)));
  const std::optional<SignetNodeState> loaded = loadSignetNodeState(session);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->sessionId, 77u);
  EXPECT_EQ(loaded->changeCount, 5u);
  EXPECT_EQ(loaded->deviceLabel, "Renamed");
  EXPECT_EQ(loaded->endpointUniverse, 300u);
  EXPECT_EQ(loaded->ipv4Address, 0xC0A80114u);

  endpoint.label = std::string(65, 'l');
  EXPECT_FALSE(saveSignetNodeState(session, signetNodeStateOf(config, root, endpoint)));
  EXPECT_EQ(loadSignetNodeState(session)->endpointLabel, "Spot");

  // The roll-over is taken only when the persisted id is the one asked for.
  writeText(session, "41\n");
  EXPECT_TRUE(persistSignetSessionRollover(session, 42));
  EXPECT_FALSE(persistSignetSessionRollover(session, 42));  // the file now says 43
  writeText(session, "4294967295");
  EXPECT_FALSE(persistSignetSessionRollover(session, 0));
}

TEST_F(SignetNodeFilesTest, PlainTextKeysAreStrippedAndEverythingElseKept) {
  const json original = json::parse(R"({"device": {"name": "d1", "signet": {
      "k0_hex": "00", "root_key_hex": "01", "manager_global_key_hex": "02",
      "manager_local_key_hex": "03", "sender_key_hex": "04", "citizen_key_hex": "05",
      "tuid_hex": "0102030405AB", "scope": "local"}}, "protocols": {"signet": {"enabled": true}}})");
  writeText(config, original.dump());
  ASSERT_TRUE(removePlaintextSignetKeysFromFile(config));
  json expected = original;
  expected["device"]["signet"] = {{"tuid_hex", "0102030405AB"}, {"scope", "local"}};
  EXPECT_EQ(fileContents(config), expected.dump(2) + "\n");
  EXPECT_FALSE(fs::exists(config.string() + ".signet-wipe.tmp"));

  // Held only in memory (a device id in place of a path): nothing to strip.
  EXPECT_TRUE(removePlaintextSignetKeysFromFile(folder / "device-17"));
  EXPECT_TRUE(removePlaintextSignetKeysFromFile(""));

  for (const char* text : {R"({"device": {"signet": 3}})", R"({"other": {}})", "{not json"}) {
    SCOPED_TRACE(text);
    writeText(config, text);
    EXPECT_FALSE(removePlaintextSignetKeysFromFile(config));
    EXPECT_EQ(fileContents(config), text);
  }
}

TEST_F(SignetNodeFilesTest, WipeOffboardsTheNodeAndErasesItsKeys) {
  const fs::path credentials = folder / "device.signet-credentials";
  std::array<uint8_t, ResponderCredentialStore::kKeyBlockSize> keys{};
  keys.fill(0x42);
  std::string error;
  ASSERT_EQ(ResponderCredentialStore::install(ResponderCredentialStore::pathsFor(credentials), keys,
                                              false, error),
            0)
      << error;
  writeText(config, R"({"device": {"signet": {"k0_hex": "aa", "scope": "local"}}})");
  ASSERT_TRUE(saveSignetNodeState(session, sampleState()));

  ASSERT_TRUE(wipeSignetNodeState(config, session, credentials));
  EXPECT_EQ(fileContents(session),
            "{\n  \"change_count\": 0,\n  \"offboarded\": true,\n  \"session_id\": 0\n}\n");
  EXPECT_EQ(json::parse(fileContents(config)),
            json::parse(R"({"device": {"signet": {"scope": "local"}}})"));
  EXPECT_FALSE(fs::exists(credentials));
  // The next start finds no node state, and the next session begins at 1.
  EXPECT_EQ(loadSignetNodeState(session), std::nullopt);
  EXPECT_EQ(advanceSignetSessionId(session), 1u);
  EXPECT_EQ(json::parse(fileContents(session)),
            json::parse(R"({"change_count": 0, "offboarded": true, "session_id": 1})"));

  EXPECT_FALSE(wipeSignetNodeState("", session, credentials));
  // A configuration held in memory still gets its session file offboarded.
  EXPECT_TRUE(wipeSignetNodeState(folder / "device-17", session, credentials));
  EXPECT_FALSE(fs::exists(folder / "device-17"));
}

}  // namespace
