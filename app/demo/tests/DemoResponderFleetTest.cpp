#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ConfigValueReaders.h"
#include "DemoRuntime.h"
#include "DemoRuntimeTestAccess.h"
#include "DemoSceneFixtures.h"
#include "OVController.h"
#include "ResponderApp.h"

namespace {

using demotest::patchedScene;
using demotest::shippedScene;
using Json = nlohmann::json;
using namespace mx::demo;
namespace fs = std::filesystem;

constexpr size_t kOfflineIndex = 14;  // "haze-unit"

class DemoResponderFleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("demo-fleet-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
  }
  void TearDown() override {
    runtime.reset();
    fs::remove_all(root);
  }
  DemoRuntime& make(const Json& scene = shippedScene()) {
    runtime = std::make_unique<DemoRuntime>(scene, root);
    access = std::make_unique<DemoRuntimeTestAccess>(*runtime);
    return *runtime;
  }

  fs::path root;
  std::unique_ptr<DemoRuntime> runtime;
  std::unique_ptr<DemoRuntimeTestAccess> access;
};

TEST_F(DemoResponderFleetTest, EveryVenueDeviceRunsOnItsOwnThreadOverItsOwnLink) {
  DemoRuntime& demo = make();
  demo.startFleet();
  const Json& devices = shippedScene().at("devices");
  ASSERT_EQ(access->responderCount(), 15u);
  EXPECT_EQ(access->threadCount(), 15u);
  for (size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string id = devices[i].at("id");
    ResponderApp* responder = access->responder(i);
    EXPECT_TRUE(fs::is_directory(root / "responders" / id));
    EXPECT_EQ(responder->networkLink(), access->deviceLinks()[i]);
    EXPECT_EQ(access->hub().isLinkOffline(access->deviceLinks()[i]), i == kOfflineIndex);

    const ResponderConfig& config = responder->config();
    EXPECT_EQ(config.networkInterface.ip, devices[i].at("ip").get<std::string>());
    EXPECT_EQ(config.ipRequestFilePath, (root / "responders" / id / "ip-request").string());
    EXPECT_EQ(config.softwareExtractionPath, (root / "responders" / id / "updates").string());
    EXPECT_TRUE(config.shutdownScriptPath.empty());
    EXPECT_TRUE(config.applyIpToLink);
    EXPECT_FALSE(config.web.enabled);
    EXPECT_EQ(config.llrpResponderEnabled, config.llrpEnabled);
    ASSERT_EQ(config.rdmDevice.sensors.size(), 1u);
    const ResponderConfig::Sensor& sensor = config.rdmDevice.sensors[0];
    EXPECT_EQ(sensor.description, i == 3 ? "Temperature Warning" : "Temperature");
    EXPECT_EQ(sensor.simulation.type, i % 3 == 1 ? ResponderConfig::SensorSimulationType::Sawtooth
                                                 : ResponderConfig::SensorSimulationType::Sine);
    EXPECT_EQ(sensor.normalMaximum, 500);
  }
  demo.stopFleet();
  EXPECT_EQ(access->responderCount(), 0u);
  EXPECT_EQ(access->threadCount(), 0u);
}

// A reset restarts the fleet: each device comes back with the LLRP CID it had, made from its
// scene id unless its entry names one, so the server does not meet a second device under
// the same RDM UID.
TEST_F(DemoResponderFleetTest, EveryDeviceKeepsItsLlrpCidAcrossFleetStarts) {
  const std::string named = "0123456789abcdef0123456789abcdef";
  DemoRuntime& demo = make(patchedScene(
      R"([{"op": "add", "path": "/devices/3/responderConfig/device/llrp",
           "value": {"cid": ")" +
      named + R"("}}])"));
  const Json& devices = shippedScene().at("devices");
  std::vector<std::array<uint8_t, 16>> first;
  demo.startFleet();
  for (size_t i = 0; i < devices.size(); ++i)
    first.push_back(access->responder(i)->config().llrpCid);
  demo.startFleet();
  for (size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(i);
    const std::array<uint8_t, 16>& cid = access->responder(i)->config().llrpCid;
    EXPECT_EQ(cid, first[i]);
    const std::string expected = i == 3 ? named : devices[i].at("uiUuid").get<std::string>();
    EXPECT_EQ(cid, parseLlrpCid(expected).value());
  }
  demo.stopFleet();
}

TEST_F(DemoResponderFleetTest, WithoutAnOfflineDeviceEveryLinkIsOnline) {
  DemoRuntime& demo =
      make(patchedScene(R"([{"op": "remove", "path": "/network/offlineDeviceId"}])"));
  demo.startFleet();
  for (DemoNetworkLink* link : access->deviceLinks())
    EXPECT_FALSE(access->hub().isLinkOffline(link));
  EXPECT_EQ(demo.statusJson().at("connectedCount"), 15);
}

TEST_F(DemoResponderFleetTest, ABrokenFifthConfigurationFailsTheStartBeforeAnyThread) {
  DemoRuntime& demo = make(patchedScene(
      R"([{"op": "add", "path": "/devices/4/responderConfig/protocols/rdm",
           "value": {"queued_messages": "not a list"}}])"));
  const std::string id = shippedScene().at("devices")[4].at("id");
  try {
    demo.startFleet();
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("Invalid responder config for " + id + ": "))
        << error.what();
    EXPECT_NE(std::string(error.what()).find("queued_messages"), std::string::npos);
  }
  EXPECT_EQ(access->responderCount(), 4u);
  EXPECT_EQ(access->threadCount(), 0u);
  demo.stopFleet();
  EXPECT_EQ(access->responderCount(), 0u);
}

TEST_F(DemoResponderFleetTest, EveryServerRuntimeGetsTheSameLinkManager) {
  DemoRuntime& demo = make();
  DemoNetworkLinkManager* manager = access->linkManager();
  std::shared_ptr<DemoNetworkLinkManager> first = demo.serverLinkManager();
  EXPECT_EQ(first.get(), manager);
  // A runtime that stopped lets its manager go; the next one gets the same links back.
  first.reset();
  std::shared_ptr<DemoNetworkLinkManager> second = demo.serverLinkManager();
  EXPECT_EQ(second.get(), manager);
  ASSERT_EQ(second->getNetworkLinks().size(), 1u);
  EXPECT_EQ(OVNetworkLinkManagerInterface::getInstance(), manager);
  second.reset();
  demo.startFleet();
  EXPECT_EQ(access->responderCount(), 15u);
}

TEST_F(DemoResponderFleetTest, DevicesAreFoundByTheirSceneAddress) {
  DemoRuntime& demo = make();
  EXPECT_EQ(demo.findResponderByIp("10.42.0.12"), nullptr) << "no fleet yet";
  demo.startFleet();
  EXPECT_EQ(demo.findResponderByIp("10.42.0.12"), access->responder(2));
  EXPECT_EQ(demo.findResponderByIp("10.42.0.24"), access->responder(14));
  EXPECT_EQ(demo.findResponderByIp("10.42.0.99"), nullptr);
  EXPECT_EQ(demo.findResponderByIp("10.42.0.1"), nullptr) << "the server's own address";
}

TEST_F(DemoResponderFleetTest, AControllerStartsTheFleetOnlyWhenNoneRuns) {
  DemoRuntime& demo = make();
  std::unique_ptr<OVController> first = demo.createController();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(access->responderCount(), 15u);
  ResponderApp* device = access->responder(0);
  EXPECT_EQ(demo.statusJson().at("state"), "running");
  std::unique_ptr<OVController> second = demo.createController();
  EXPECT_EQ(access->responder(0), device) << "the running fleet was restarted";
}

TEST_F(DemoResponderFleetTest, TolvexRequestsReachTheDeviceAtTheirHost) {
  DemoRuntime& demo = make();
  demo.startFleet();
  installDemoTolvexRouter(demo, root);
  Client client;
  std::vector<std::pair<tolvex::HttpResult, std::string>> results;
  auto record = [&](tolvex::HttpResult result, const std::string& body) {
    results.emplace_back(result, body);
  };
  client.get("http://10.42.0.10/index.json", record, "");
  client.get("http://10.42.0.20/index.json", record, "");  // Tolvex off on this device
  client.get("http://10.42.0.99/index.json", record, "");
  client.dispatchCompletions();
  uninstallDemoTolvexRouter();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].first, tolvex::HttpResult::Success);
  EXPECT_NE(results[0].second.find("RDMUID"), std::string::npos) << results[0].second;
  EXPECT_EQ(results[1].first, tolvex::HttpResult::Unreachable);
  EXPECT_EQ(results[2].first, tolvex::HttpResult::Unreachable);
}

}  // namespace
