// The start-up choice of Sig-Net keys: open mode touches nothing, plain-text keys are sealed
// once and stripped, a present key file wins, bad texts and damaged files stop the start.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "KeyDerivation.h"
#include "SignetKeySetup.h"
#include "SignetNodeFiles.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kK0 = std::string(62, 'a') + "0F";
const signet::Tuid kTuid = {0x7F, 0xF0, 0x00, 0x00, 0x00, 0x2A};

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string hexOf(uint8_t value) { return std::string(64, "0123456789abcdef"[value & 15]); }

class SignetKeySetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("signet-key-setup-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    configPath = folder / "device.json";
    credentials = folder / "device.json.signet-credentials";
  }
  void TearDown() override { fs::remove_all(folder); }

  // A configuration file with the given signet members, and its record.
  ResponderConfig configWith(const json& signetMembers, bool open = false) {
    json document = {{"device", {{"name", "d"}, {"signet", signetMembers}}}};
    std::ofstream(configPath) << document.dump(2) << "\n";
    ResponderConfig config = ResponderConfig::defaults();
    config.configPath = configPath.string();
    config.signet.openSecurity = open;
    config.signet.credentialStorePath = credentials.string();
    const auto text = [&](const char* key) {
      return signetMembers.contains(key) ? signetMembers[key].get<std::string>() : std::string();
    };
    config.signet.k0Hex = text("k0_hex");
    config.signet.managerGlobalKeyHex = text("manager_global_key_hex");
    config.signet.managerLocalKeyHex = text("manager_local_key_hex");
    config.signet.senderKeyHex = text("sender_key_hex");
    config.signet.citizenKeyHex = text("citizen_key_hex");
    return config;
  }

  bool start(ResponderConfig& config, SignetStartKeys& keys) {
    errors.str("");
    return setUpSignetStartKeys(config, kTuid, keys, errors);
  }

  fs::path folder, configPath, credentials;
  std::ostringstream errors;
};

std::array<uint8_t, 128> derivedFrom(const std::string& k0Hex) {
  auto k0 = signet::SecretKey::fromHex(k0Hex);
  std::array<uint8_t, 128> keys{};
  std::span<uint8_t, 128> all(keys);
  signet::deriveRoleKey(k0->bytes(), signet::KeyRole::ManagerGlobal, all.subspan<0, 32>());
  signet::deriveRoleKey(k0->bytes(), signet::KeyRole::ManagerLocal, all.subspan<32, 32>(), &kTuid);
  signet::deriveRoleKey(k0->bytes(), signet::KeyRole::Sender, all.subspan<64, 32>());
  signet::deriveRoleKey(k0->bytes(), signet::KeyRole::Citizen, all.subspan<96, 32>());
  return keys;
}

TEST_F(SignetKeySetupTest, OpenModeReadsAndWritesNothing) {
  ResponderConfig config = configWith({{"k0_hex", kK0}}, true);
  const std::string before = contents(configPath);
  SignetStartKeys keys;
  ASSERT_TRUE(start(config, keys)) << errors.str();
  EXPECT_EQ(keys.mode, SignetStartMode::Open);
  EXPECT_EQ(keys.keys, (std::array<uint8_t, 128>{}));
  EXPECT_FALSE(fs::exists(credentials));
  EXPECT_EQ(contents(configPath), before);
}

TEST_F(SignetKeySetupTest, K0IsSealedOnceAndTheSecondStartTouchesNothing) {
  ResponderConfig config =
      configWith({{"k0_hex", kK0}, {"root_key_hex", "ab"}, {"scope", "local"}});
  SignetStartKeys first;
  ASSERT_TRUE(start(config, first)) << errors.str();
  EXPECT_EQ(first.mode, SignetStartMode::SecureWithKeys);
  EXPECT_EQ(first.keys, derivedFrom(kK0));
  EXPECT_TRUE(config.signet.k0Hex.empty());
  EXPECT_EQ(fs::file_size(credentials / "master.key"), 32u);
  EXPECT_EQ(contents(credentials / "operational-keys.credential").substr(0, 8), "TMSIG001");
  const std::string stripped = contents(configPath);
  EXPECT_EQ(json::parse(stripped),
            json::parse(R"({"device": {"name": "d", "signet": {"scope": "local"}}})"));
  EXPECT_EQ(stripped.find(kK0), std::string::npos);
  EXPECT_EQ(contents(credentials / "operational-keys.credential").find(kK0), std::string::npos);

  const std::string keyFile = contents(credentials / "operational-keys.credential");
  ResponderConfig again = configWith({{"scope", "local"}});
  const auto configTime = fs::last_write_time(configPath);
  SignetStartKeys second;
  ASSERT_TRUE(start(again, second)) << errors.str();
  EXPECT_EQ(second.mode, SignetStartMode::SecureWithKeys);
  EXPECT_EQ(second.keys, first.keys);
  EXPECT_EQ(contents(credentials / "operational-keys.credential"), keyFile);
  EXPECT_EQ(fs::last_write_time(configPath), configTime);
}

TEST_F(SignetKeySetupTest, FourRoleKeysWinOverK0) {
  ResponderConfig config = configWith({{"k0_hex", kK0},
                                       {"manager_global_key_hex", hexOf(1)},
                                       {"manager_local_key_hex", hexOf(2)},
                                       {"sender_key_hex", hexOf(3)},
                                       {"citizen_key_hex", hexOf(4)}});
  SignetStartKeys keys;
  ASSERT_TRUE(start(config, keys)) << errors.str();
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(keys.keys[i * 32], uint8_t(0x11 * (i + 1))) << i;
  EXPECT_TRUE(config.signet.senderKeyHex.empty());
  EXPECT_EQ(json::parse(contents(configPath))["device"]["signet"], json::object());
}

TEST_F(SignetKeySetupTest, BadKeyTextsStopTheStartWithoutSealing) {
  const json cases[] = {
      {{"manager_global_key_hex", hexOf(1)},
       {"manager_local_key_hex", hexOf(2)},
       {"sender_key_hex", hexOf(3).substr(1)},
       {"citizen_key_hex", hexOf(4)}},
      {{"k0_hex", kK0.substr(1)}},
      {{"k0_hex", kK0.substr(1) + "g"}},
  };
  const char* expected[] = {"Invalid derived SigNet key material\n",
                            "Invalid device.signet.k0_hex\n", "Invalid device.signet.k0_hex\n"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    ResponderConfig config = configWith(cases[i]);
    const std::string before = contents(configPath);
    SignetStartKeys keys;
    EXPECT_FALSE(start(config, keys));
    EXPECT_EQ(errors.str(), expected[i]);
    EXPECT_FALSE(fs::exists(credentials / "operational-keys.credential"));
    EXPECT_EQ(contents(configPath), before);
  }
}

TEST_F(SignetKeySetupTest, WithoutKeysTheNodeStartsOffboardedAndTheFileIsKept) {
  for (const json& members :
       {json::object(), json{{"manager_global_key_hex", hexOf(1)}, {"sender_key_hex", hexOf(3)}}}) {
    ResponderConfig config = configWith(members);
    const std::string before = contents(configPath);
    SignetStartKeys keys;
    ASSERT_TRUE(start(config, keys)) << errors.str();
    EXPECT_EQ(keys.mode, SignetStartMode::SecureWithoutKeys);
    EXPECT_EQ(contents(configPath), before);
    EXPECT_FALSE(fs::exists(credentials));
  }
}

TEST_F(SignetKeySetupTest, AnInstalledKeyFileWinsAndLeftoverTextsAreStripped) {
  ResponderConfig first = configWith({{"k0_hex", kK0}});
  SignetStartKeys sealed;
  ASSERT_TRUE(start(first, sealed)) << errors.str();

  // The old configuration restored over a running installation.
  ResponderConfig restored = configWith({{"k0_hex", std::string(64, 'b')}, {"scope", "x"}});
  SignetStartKeys keys;
  ASSERT_TRUE(start(restored, keys)) << errors.str();
  EXPECT_EQ(keys.keys, sealed.keys);
  EXPECT_TRUE(restored.signet.k0Hex.empty());
  EXPECT_EQ(json::parse(contents(configPath))["device"]["signet"], json({{"scope", "x"}}));

  // A damaged key file stops the start with the store's text and stays for inspection.
  const fs::path keyFile = credentials / "operational-keys.credential";
  std::string image = contents(keyFile);
  image[30] ^= 1;
  std::ofstream(keyFile, std::ios::binary | std::ios::trunc) << image;
  ResponderConfig damaged = configWith({{"scope", "x"}});
  SignetStartKeys none;
  EXPECT_FALSE(start(damaged, none));
  EXPECT_EQ(errors.str(),
            "Sig-Net operational credential is unavailable or failed authentication\n");
  EXPECT_EQ(none.keys, (std::array<uint8_t, 128>{}));
}

TEST_F(SignetKeySetupTest, AfterAWipeTheNextStartIsOffboarded) {
  ResponderConfig config = configWith({{"k0_hex", kK0}, {"scope", "local"}});
  SignetStartKeys sealed;
  ASSERT_TRUE(start(config, sealed)) << errors.str();
  const fs::path session = folder / "device.json.signet-session";
  ASSERT_TRUE(wipeSignetNodeState(configPath, session, credentials));

  ResponderConfig next = ResponderConfig::defaults();
  next.configPath = configPath.string();
  next.signet.credentialStorePath = credentials.string();
  SignetStartKeys keys;
  ASSERT_TRUE(start(next, keys)) << errors.str();
  EXPECT_EQ(keys.mode, SignetStartMode::SecureWithoutKeys);
  EXPECT_EQ(loadSignetNodeState(session), std::nullopt);
}

}  // namespace
