// The settings document through ServerApiOV over a store and the encrypted credential store in
// a temporary folder, with recording network managers and link manager.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "AuthErrors.h"
#include "Keldra.h"
#include "MarlixSettingsDocuments.h"
#include "MetadataRepository.h"
#include "OVConfig.h"
#include "OVLogSession.h"
#include "ScopedEnvironment.h"
#include "ServerApiFakes.h"
#include "ServerApiOV.h"
#include "SettingsRepository.h"
#include "SignetCredentialStore.h"
#include "SignetSettingsUpdate.h"
#include "StoreTestSupport.h"

namespace {

using mx::api::ServerApiOV;
using mx::signet_credentials::EncryptedFileSignetCredentialStore;
using nlohmann::json;
using server_api_test::FakeLinkManager;
using server_api_test::FakeNetworkManagers;
namespace fs = std::filesystem;

constexpr const char* kK0 = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  for (int c; (c = std::fgetc(pipe)) != EOF;) out.push_back(char(c));
  ::pclose(pipe);
  return out;
}

std::map<std::string, json> members(const json& patch) {
  std::map<std::string, json> body;
  for (auto it = patch.begin(); it != patch.end(); ++it) body[it.key()] = it.value();
  return body;
}

json signetPatch(json section) {
  return {{"server", {{"protocols", {{"signet", std::move(section)}}}}}};
}

class ServerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mx::test::ScopedEnvironment::set("MARLIX_WRITABLE_ROOT", root.path().string());
    session = std::make_unique<OVLogging::LogSession>("settings-test");
    ServerApiOV::Collaborators collaborators;
    collaborators.settings = settings;
    collaborators.links = &links;
    collaborators.networkManagers = &managers;
    collaborators.metadata = &metadata;
    collaborators.configTree = [this] { return config.toJson(); };
    api = std::make_unique<ServerApiOV>(collaborators, session.get());
    api->setSignetCredentialStore(&credentials, updater);
  }

  std::optional<json> stored() {
    std::optional<json> value;
    EXPECT_TRUE(settings->load(SettingsField::MarlixSettings, value));
    return value;
  }
  void store(const json& document) {
    ASSERT_TRUE(settings->save(SettingsField::MarlixSettings, document));
  }
  void post(const json& patch) { api->serverSettingsPost(members(patch)); }
  // The stored document without the Sig-Net section the normaliser always writes.
  json storedWithoutSignet() {
    json document = stored().value_or(json());
    document["server"]["protocols"].erase("signet");
    if (document["server"]["protocols"].empty()) document["server"].erase("protocols");
    if (document["server"].empty()) document.erase("server");
    return document;
  }

  mx::test::ScopedEnvironment environment{"MARLIX_WRITABLE_ROOT"};
  store_test::TempFolder root;
  Keldra keldra{store_test::optionsIn(root.path())};
  std::shared_ptr<SettingsRepository> settings = std::make_shared<SettingsRepository>(keldra);
  MetadataRepository metadata{keldra};
  MarlixSettingsDocuments documents{settings};
  EncryptedFileSignetCredentialStore credentials{root.path() / "data" / "signet-credentials"};
  std::shared_ptr<SignetSettingsUpdater> updater =
      std::make_shared<SignetSettingsUpdater>(documents, credentials);
  FakeNetworkManagers managers;
  FakeLinkManager links{{{"A", 2}, {"B", 3}, {"C", 4}}};
  OVConfig config;
  std::unique_ptr<OVLogging::LogSession> session;
  std::unique_ptr<ServerApiOV> api;
};

using Modes = std::vector<std::pair<uint8_t, int32_t>>;

TEST_F(ServerSettingsTest, SavedDocumentsAndWhatIsApplied) {
  struct Case {
    const char* name;
    const char* before;  // "": nothing stored
    const char* patch;
    const char* expectStored;  // without the Sig-Net section
    Modes expectModes;
    std::optional<uint32_t> expectInterval;
  };
  const Modes allActive = {{2, 0}, {1, 0}, {4, 0}, {7, 0}, {8, 1}};
  const Case cases[] = {
      {"a mode on an empty store; the others active, Sig-Net passive without keys",
       "",
       R"({"server":{"protocols":{"artnet":{"mode":"passive"}}}})",
       R"({"server":{"protocols":{"artnet":{"mode":"passive"}}}})",
       {{2, 1}, {1, 0}, {4, 0}, {7, 0}, {8, 1}},
       std::nullopt},
      {"null removes a key", R"({"client":{"theme":"dark"},"server":{"discovery":{"x":1}}})",
       R"({"client":null})", R"({"server":{"discovery":{"x":1}}})", allActive, std::nullopt},
      {"client.panEnabled is never stored", "", R"({"client":{"panEnabled":true,"zoom":2}})",
       R"({"client":{"zoom":2}})", allActive, std::nullopt},
      {"disabled, Tolvex by its flag, an unknown mode as active",
       "",
       R"({"server":{"protocols":{"rdm":{"mode":"disabled"},"tolvex":{"enabled":false},
           "llrp":{"mode":"bogus"}}}})",
       R"({"server":{"protocols":{"rdm":{"mode":"disabled"},"tolvex":{"enabled":false},
           "llrp":{"mode":"bogus"}}}})",
       {{2, 0}, {1, 2}, {4, 0}, {7, 2}, {8, 1}},
       std::nullopt},
      {"periodic polling at 900 s", "",
       R"({"server":{"sensorPolling":{"mode":"periodic","intervalSeconds":900}}})",
       R"({"server":{"sensorPolling":{"mode":"periodic","intervalSeconds":900}}})", allActive, 900},
      {"onDemand ignores the interval", "",
       R"({"server":{"sensorPolling":{"mode":"onDemand","intervalSeconds":31}}})",
       R"({"server":{"sensorPolling":{"mode":"onDemand","intervalSeconds":31}}})", allActive,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(*c.before ? json::parse(c.before) : json::object());
    managers = FakeNetworkManagers{};
    post(json::parse(c.patch));
    EXPECT_EQ(storedWithoutSignet(), json::parse(c.expectStored));
    EXPECT_EQ(managers.modes, c.expectModes);
    ASSERT_EQ(managers.pollingIntervals.size(), 1u);
    EXPECT_EQ(managers.pollingIntervals[0], c.expectInterval);
    EXPECT_EQ(managers.passiveTransport, std::vector<bool>{false});
  }
}

TEST_F(ServerSettingsTest, SessionIdAdvancesWhenSecureModeIsEntered) {
  const json tuid = {{"managerTuidHex", "7FF08000ABCD"}};
  struct Case {
    const char* storedMode;
    uint32_t storedSession;
    const char* patchMode;
    uint32_t expectSession;
  };
  for (const Case& c :
       {Case{"open", 7, "secure", 8}, Case{"secure", 7, "secure", 7}, Case{"open", 7, "open", 7}}) {
    SCOPED_TRACE(std::string(c.storedMode) + " -> " + c.patchMode);
    json section = tuid;
    section["securityMode"] = c.storedMode;
    section["managerSessionId"] = c.storedSession;
    store(signetPatch(section));
    post(signetPatch({{"securityMode", c.patchMode}}));
    EXPECT_EQ(stored()->at("server").at("protocols").at("signet").at("managerSessionId"),
              c.expectSession);
  }

  json exhausted = tuid;
  exhausted["securityMode"] = "open";
  exhausted["managerSessionId"] = 4294967295u;
  store(signetPatch(exhausted));
  const json before = *stored();
  managers = FakeNetworkManagers{};
  try {
    post(signetPatch({{"securityMode", "secure"}}));
    FAIL() << "no refusal";
  } catch (const std::invalid_argument&) {
    FAIL() << "an exhausted counter is the server's, not the client's";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Sig-Net manager session ID is exhausted");
  }
  EXPECT_EQ(*stored(), before);
  EXPECT_TRUE(managers.modes.empty());
}

TEST_F(ServerSettingsTest, RefusalsStoreNothingAndSayWhoseFaultItIs) {
  struct Case {
    const char* name;
    json patch;
    const char* message;
    bool clientMistake;
  };
  const Case cases[] = {
      {"credential reference in the section", signetPatch({{"credentialReference", "x"}}),
       "These Sig-Net key settings cannot be changed manually.", true},
      {"credential reference in a key set",
       signetPatch({{"keySets", {{{"id", "a"}, {"credentialReference", "x"}}}}}),
       "These Sig-Net key settings cannot be changed manually.", true},
      {"interval outside the list",
       {{"server", {{"sensorPolling", {{"mode", "periodic"}, {"intervalSeconds", 30}}}}}},
       "Invalid sensor polling interval",
       true},
      {"interval of another type",
       {{"server", {{"sensorPolling", {{"mode", "periodic"}, {"intervalSeconds", "60"}}}}}},
       "Invalid sensor polling interval",
       true},
      {"security mode", signetPatch({{"securityMode", "maybe"}}),
       "Sig-Net security mode must be secure or open", true},
      {"K0 hex", signetPatch({{"k0Hex", "abc"}}), "Sig-Net K0 must be 64 hex characters", true},
      {"passphrase", signetPatch({{"k0Passphrase", 5}}), "Sig-Net K0 passphrase must be text",
       true},
  };
  const json before = {{"client", {{"zoom", 1}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(before);
    managers = FakeNetworkManagers{};
    bool invalidArgument = false;
    std::string message;
    try {
      post(c.patch);
    } catch (const std::invalid_argument& error) {
      invalidArgument = true;
      message = error.what();
    } catch (const std::exception& error) {
      message = error.what();
    }
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(invalidArgument, c.clientMistake);
    EXPECT_EQ(*stored(), before);
    EXPECT_TRUE(managers.modes.empty());
    EXPECT_TRUE(managers.pollingIntervals.empty());
  }
}

TEST_F(ServerSettingsTest, SignetRunsPassiveUntilItsKeysValidate) {
  post(signetPatch({{"mode", "active"}}));
  EXPECT_EQ(stored()->at("server").at("protocols").at("signet").at("mode"), "active");
  EXPECT_EQ(managers.modes.back(), (std::pair<uint8_t, int32_t>{8, 1}));
  EXPECT_TRUE(managers.signetSessionIds.size() <= 1);

  managers = FakeNetworkManagers{};
  post(signetPatch({{"k0Hex", kK0}}));
  EXPECT_EQ(managers.modes.back(), (std::pair<uint8_t, int32_t>{8, 0}));
  EXPECT_EQ(managers.signetSessionIds.size(), 1u);

  // The stored row names the credential, never the key, and the credential opens.
  const json section = stored()->at("server").at("protocols").at("signet");
  const std::string reference = section.at("keySets").at(0).at("credentialReference");
  EXPECT_TRUE(section.at("keySets").at(0).contains("k0SetAt"));
  const fs::path database = root.path() / "data" / "keldra.db";
  const std::string row = shell("sqlite3 '" + database.string() +
                                "' \"SELECT value FROM settings WHERE key='marlix_settings'\"");
  ASSERT_NE(row.find(reference), std::string::npos) << row;
  std::string lowerRow = row;
  for (char& c : lowerRow) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lowerRow.find(kK0), std::string::npos);
  auto opened = credentials.read(reference);
  ASSERT_EQ(opened.status, mx::signet_credentials::SignetCredentialStatus::Ok);
  std::ostringstream hex;
  for (uint8_t byte : opened.plaintext) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex << pair;
  }
  EXPECT_EQ(hex.str(), kK0);
}

TEST_F(ServerSettingsTest, DisabledInterfacesOfTheDocumentReachTheLinkManager) {
  post({{"server", {{"networkInterfaces", {{"disabledInterfaceNames", {"C", "A"}}}}}}});
  EXPECT_EQ(links.sets, (std::vector<std::vector<std::string>>{{"A", "C"}}));
  post({{"client", {{"zoom", 1}}}});
  EXPECT_EQ(links.sets.size(), 2u);
}

TEST_F(ServerSettingsTest, ConfigurationHidesSecretsAndReportsConsent) {
  const fs::path file = root.path() / "config.json";
  std::ofstream(file) << R"({"server": {"tick_interval_ms": 25,
      "crash": {"SentryDsn": "https://k@sentry.example/1", "uploadKey": "k1", "keyboard": 1},
      "list": [{"apiToken": "t", "port": 1}]},
      "telemetry": {"installId": "from-file"}})";
  std::ostringstream out;
  ASSERT_TRUE(config.loadFromFile(file.string(), out)) << out.str();
  session->setInstallId("install-1");

  json reply = api->serverConfigGet();
  EXPECT_EQ(reply["server"]["tick_interval_ms"], 25);
  EXPECT_EQ(reply["server"]["crash"], (json{{"keyboard", 1}}));
  EXPECT_EQ(reply["server"]["list"], (json{{{"port", 1}}}));
  EXPECT_EQ(reply["telemetry"], (json{{"installId", "install-1"},
                                      {"sessionId", "settings-test"},
                                      {"variant", "marlix"},
                                      {"serverVersion", "0.3.0"},
                                      {"consentGranted", false},
                                      {"consentVersion", 0},
                                      {"consentRequiredVersion", 1},
                                      {"consentPromptRequired", true}}));

  api->setTelemetryConsent(true);
  reply = api->serverConfigGet();
  EXPECT_EQ(reply["telemetry"]["consentGranted"], true);
  EXPECT_EQ(reply["telemetry"]["consentVersion"], 1);
  EXPECT_EQ(reply["telemetry"]["consentPromptRequired"], false);
}

}  // namespace
