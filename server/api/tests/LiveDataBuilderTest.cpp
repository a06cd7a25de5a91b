#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "CapturedLogLines.h"
#include "NetworkApiFakes.h"
#include "NetworkApiOV.h"
#include "ObservedUniverseRegistry.h"
#include "PortConflictRegistry.h"
#include "ProtocolErrorRegistry.h"
#include "SourceTree.h"

namespace mx::test {
namespace {

using core::NetworkApiOV;
using nlohmann::json;
namespace model = org::openapitools::server::model;

// Other controllers by age; the snapshot keeps those inside the window, as the tracker does.
class AgedControllerSource : public IExternalControllerSource {
 public:
  std::vector<ExternalControllerSeen> artNet;
  std::vector<ExternalControllerSeen> llrp;

  ExternalControllerSnapshot snapshot(int windowSeconds) const override {
    ExternalControllerSnapshot out;
    auto fill = [&](const std::vector<ExternalControllerSeen>& all,
                    ExternalControllerProtocolSnapshot& protocol) {
      for (const ExternalControllerSeen& seen : all) {
        if (seen.ageMs > int64_t(windowSeconds) * 1000) continue;
        protocol.lastSeenMsAgo =
            protocol.seen ? std::min(protocol.lastSeenMsAgo, seen.ageMs) : seen.ageMs;
        protocol.seen = true;
        protocol.controllers.push_back(seen);
      }
    };
    fill(artNet, out.artNet);
    fill(llrp, out.llrp);
    out.anySeen = out.artNet.seen || out.llrp.seen;
    return out;
  }
};

UIDevice row(const std::string& id, model::NodeType::eNodeType type, const std::string& ip) {
  UIDevice device(id);
  device.setNodeType(type);
  device.setIpAddress(ip);
  return device;
}

IPv4 ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IPv4::fromOctets(a, b, c, d); }

class LiveDataBuilder : public ::testing::Test {
 protected:
  LiveDataBuilder() {
    using Type = model::NodeType::eNodeType;
    UIDevice node = row("dev-node", Type::Node, "10.0.0.20");
    node.setRdmUid("7a70:00000001");
    model::Port port;
    port.setTarget("dev-fixture");
    node.setPorts({port});
    UIDevice fixture = row("dev-fixture", Type::Fixture, "");
    fixture.stableKey = "stable-fixture";
    controller.present = {node, fixture, row("dev-ext", Type::ExternalController, "10.0.0.7")};
    UIDevice gone = row("dev-gone", Type::Node, "10.0.0.40");
    gone.setMacAddress("00:1A:2B:3C:4D:5E");
    controller.absent = {gone};

    controllers.artNet = {{ip(10, 0, 0, 7), 3000, false},
                          {ip(10, 0, 0, 10), 5000, true},
                          {ip(10, 0, 0, 2), 8000, false},
                          {ip(10, 0, 0, 99), 21000, false}};
    controllers.llrp = {{ip(10, 0, 0, 30), 1200, true}};

    settings.stored[SettingsField::MarlixSettings] = json::parse(R"({
      "client": {"edgeStyle": "smooth", "panEnabled": true},
      "server": {"sensorPolling": {"mode": "interval", "intervalSeconds": 900,
                                   "allowPassiveTransport": true},
                 "discovery": {"startupDurationSeconds": 30}}})");
    groups.groupsByRig["rig-1"] = json::parse(R"([
      {"id": "g1", "name": "Front", "deviceIds": ["rdm:7a70:00000001", "rdm:ffff:00000000"]},
      {"id": "g2", "name": "Gone", "deviceIds": ["mac:001a2b3c4d5e", "stable-fixture"],
       "color": "#ff0000"}])");
    managers.modes = {{1, 1}, {8, 2}};

    errors->recordError({"artnet-bind", "artnet", "Port 6454 is in use", "2026-01-01T00:00:00Z"});
    conflicts->setConflict(5568, true);
    api.setRegistries(errors, conflicts);
    api.setPortConflict(core::PortConflictEntry{"http:8080", 8080, "http", "2026-01-01T00:00:09Z"});
    api.sessionInfo = [this] { return core::LiveSessionInfo{"session-7", rigId}; };
  }

  json build() {
    model::LiveDataResponse reply;
    api.buildNetworkLiveData(reply);
    json out;
    to_json(out, reply);
    return out;
  }

  std::string rigId = "rig-1";
  ObservedUniverseRegistry universes{[] { return int64_t(1'000'000'000); }};
  FakeNetworkController controller;
  FakeDiscoveryManagers managers;
  FakeSettingsRepository settings;
  FakeGroupRepository groups;
  AgedControllerSource controllers;
  std::shared_ptr<IProtocolErrorRegistry> errors = std::make_shared<ProtocolErrorRegistry>();
  std::shared_ptr<IPortConflictRegistry> conflicts = std::make_shared<PortConflictRegistry>();
  NetworkApiOV api{controller, managers, settings, groups, &universes, &controllers};
};

json committedDocument() {
  std::ifstream in(mx::test::sourceTreePath("server/api/tests/data/live_document.json"));
  return json::parse(in);
}

TEST_F(LiveDataBuilder, WholeDocumentMatchesTheCommittedOne) {
  json built = build();
  json expected = committedDocument();
  // The port-conflict registry stamps its conflicts with the time they were recorded.
  ASSERT_TRUE(built["data"]["metadata"]["portConflicts"][0].contains("timestamp"));
  built["data"]["metadata"]["portConflicts"][0]["timestamp"] = "recorded";
  // With no manager id stored the Sig-Net merge makes a new one.
  json& tuid = built["data"]["metadata"]["discovery"]["signet"]["managerTuidHex"];
  ASSERT_EQ(tuid.get<std::string>().size(), 12u);
  tuid = "generated";
  EXPECT_EQ(built, expected) << built.dump(2);
}

TEST_F(LiveDataBuilder, StatesBeforeRunningCarryOnlySessionAndStatus) {
  for (auto [state, status] : {std::pair{0, "IDLE"}, {1, "STARTING"}, {2, "RESETTING"}}) {
    controller.currentState = state;
    EXPECT_EQ(build(), json({{"sessionId", "session-7"}, {"status", status}}));
  }
}

TEST_F(LiveDataBuilder, RegistriesOutliveTheRuntimeThatSetThem) {
  std::weak_ptr<IProtocolErrorRegistry> watched = errors;
  errors.reset();
  conflicts.reset();
  EXPECT_FALSE(watched.expired()) << "the api keeps its own reference";
  EXPECT_EQ(build()["data"]["metadata"]["protocolErrors"].size(), 1u);
  api.setRegistries(nullptr, nullptr);
  EXPECT_TRUE(watched.expired());
  api.setPortConflict(std::nullopt);
  json metadata = build()["data"]["metadata"];
  EXPECT_FALSE(metadata.contains("protocolErrors"));
  EXPECT_FALSE(metadata.contains("portConflicts"));
}

TEST_F(LiveDataBuilder, NoActiveRigListsNoGroups) {
  rigId.clear();
  EXPECT_EQ(build()["data"]["groups"], json::array());
}

TEST_F(LiveDataBuilder, AnExternalControllerRowAloneMakesArtNetActive) {
  controllers.artNet.clear();
  controllers.llrp.clear();
  json status = build()["data"]["metadata"]["externalControllers"];
  EXPECT_EQ(status["hasAny"], true);
  EXPECT_EQ(
      status["artNet"],
      json({{"active", true}, {"lastSeenMsAgo", 0}, {"sourceIps", json::array({"10.0.0.7"})}}));
  EXPECT_EQ(status["llrp"]["active"], false);
}

// Stored settings, each row one case; "expect" lists members of the built document by JSON
// pointer. The mended rows are those whose stored part the records refuse: they used to end
// every build.
TEST_F(LiveDataBuilder, StoredSettingsAndTheirFallbacks) {
  struct Row {
    const char* what;
    std::optional<json> marlix;
    std::optional<json> client;
    json expect;  // pointer -> value; null value: absent
    const char* warning;
  };
  const json kDefaultPolling = {{"mode", "on_demand"}, {"allowPassiveTransport", false}};
  const std::vector<Row> rows = {
      {"nothing stored",
       std::nullopt,
       std::nullopt,
       {{"/settings", {{"hideController", true}}},
        {"/metadata/sensorPolling", kDefaultPolling},
        {"/metadata/discovery/startupDurationSeconds", 60}},
       nullptr},
      {"empty client falls back to client_settings",
       json{{"client", json::object()}},
       json{{"hideController", false}, {"panEnabled", false}},
       {{"/settings", {{"hideController", false}}}},
       nullptr},
      {"client not an object",
       json{{"client", 5}},
       std::nullopt,
       {{"/settings", {{"hideController", true}}}},
       "Expected object for marlix_settings.client"},
      {"document not an object",
       json::array({1}),
       std::nullopt,
       {{"/settings", {{"hideController", true}}}},
       "Expected object for SettingsField::MarlixSettings"},
      {"interval 60.0 is dropped",
       json{{"server", {{"sensorPolling", {{"mode", "interval"}, {"intervalSeconds", 60.0}}}}}},
       std::nullopt,
       {{"/metadata/sensorPolling", {{"mode", "interval"}, {"allowPassiveTransport", false}}}},
       nullptr},
      {"mended: client the reader refuses counts as absent",
       json{{"client", {{"hideController", "yes"}}}},
       json{{"edgeStyle", "step"}},
       {{"/settings", {{"edgeStyle", "step"}, {"hideController", true}}}},
       "Ignoring stored marlix_settings.client"},
      {"mended: sensorPolling members of the wrong kind take their defaults",
       json{{"server",
             {{"sensorPolling",
               {{"mode", 3}, {"intervalSeconds", 30}, {"allowPassiveTransport", "no"}}}}}},
       std::nullopt,
       {{"/metadata/sensorPolling",
         {{"mode", "on_demand"}, {"intervalSeconds", 30}, {"allowPassiveTransport", false}}}},
       "Ignoring a stored server.sensorPolling member"},
      {"mended: a Sig-Net section the merge refuses becomes {}",
       json{{"server",
             {{"protocols", {{"signet", {{"securityMode", "sideways"}}}}},
              {"discovery", {{"startupDurationSeconds", 12}}}}}},
       std::nullopt,
       {{"/metadata/discovery",
         {{"startupDurationSeconds", 12}, {"isDiscovering", false}, {"signet", json::object()}}}},
       "Ignoring stored Sig-Net settings"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    settings.stored.clear();
    if (row.marlix) settings.stored[SettingsField::MarlixSettings] = *row.marlix;
    if (row.client) settings.stored[SettingsField::ClientSettings] = *row.client;
    // A fresh api per row: the dropped-part warnings are limited per api.
    NetworkApiOV fresh{controller, managers, settings, groups, &universes, &controllers};
    fresh.sessionInfo = api.sessionInfo;
    CapturedLogLines logs;
    model::LiveDataResponse reply;
    ASSERT_NO_THROW(fresh.buildNetworkLiveData(reply));
    json data;
    to_json(data, reply);
    data = data["data"];
    for (const auto& [pointer, value] : row.expect.items())
      EXPECT_EQ(data.value(json::json_pointer(pointer), json()), value) << pointer;
    if (row.warning) {
      EXPECT_EQ(logs.linesWith(row.warning).size(), 1u) << row.warning;
      model::LiveDataResponse again;
      fresh.buildNetworkLiveData(again);
      const bool limited = std::string(row.what).starts_with("mended");
      EXPECT_EQ(logs.linesWith(row.warning).size(), limited ? 1u : 2u)
          << "dropped parts warn once a minute, the shape warnings every build";
    } else {
      EXPECT_TRUE(logs.linesWith("NetworkApiOV::buildNetworkLiveData").empty());
    }
  }
}

TEST_F(LiveDataBuilder, MendedGroupsTheReaderRefusesAreLeftOut) {
  groups.groupsByRig["rig-1"] = json::parse(R"([
    {"id": "g1", "name": "Kept", "deviceIds": []},
    {"id": "g2", "name": "No member list", "deviceIds": "dev-node"},
    {"id": "g3", "name": "A number as member", "deviceIds": ["dev-node", 4]},
    {"id": 4, "name": "Numeric id", "deviceIds": []}])");
  json built;
  ASSERT_NO_THROW(built = build());
  json groupsBuilt = built["data"]["groups"];
  ASSERT_EQ(groupsBuilt.size(), 1u);
  EXPECT_EQ(groupsBuilt[0]["id"], "g1");
  EXPECT_EQ(groupsBuilt[0]["presentCount"], 0);
  EXPECT_EQ(groupsBuilt[0]["missingCount"], 0);
}

TEST_F(LiveDataBuilder, StoreAndControllerErrorsStillEndTheBuild) {
  settings.failLoads = true;
  model::LiveDataResponse reply;
  EXPECT_THROW(api.buildNetworkLiveData(reply), std::runtime_error);
  EXPECT_THROW(api.getLiveData(), std::runtime_error);
  settings.failLoads = false;
  EXPECT_TRUE(api.getLiveData()->dataIsSet());
}

TEST_F(LiveDataBuilder, ModeWordsFollowTheManagersNumbers) {
  managers.modes = {{2, 1}, {1, 2}, {4, 0}, {7, 9}, {8, -1}};
  EXPECT_EQ(build()["data"]["metadata"]["protocolModes"], json::parse(R"([
    {"name": "artnet", "mode": "passive"}, {"name": "rdm", "mode": "disabled"},
    {"name": "llrp", "mode": "active"}, {"name": "tolvex", "mode": "active"},
    {"name": "signet", "mode": "active"}])"));
}

}  // namespace
}  // namespace mx::test
