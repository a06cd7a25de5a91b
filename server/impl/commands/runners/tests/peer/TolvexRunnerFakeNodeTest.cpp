#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "AsyncTolvexHttpClient.h"
#include "CommandCoordinator.h"
#include "FakeTolvexNode.h"
#include "HttpClientFactory.h"
#include "ITolvexGateway.h"
#include "ProcessRunner.h"
#include "TolvexCommandRunner.h"
#include "TolvexDevice.h"

// The device-family runner against the python3 stand-in node, through the server program's
// own HTTP client: what reaches the node and how each command ends.

namespace {

using nlohmann::json;
using tolvex::test::FakeTolvexNode;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class NoRefreshGateway : public ITolvexGateway {
 public:
  void requestRefresh(const std::string&, uint32_t) override {}
  void resetRefreshState(const std::string&) override {}
  void holdRefresh(const std::string&, int64_t) override {}
  void setRefreshPaused(const std::string&, bool) override {}
};

struct FakeNodeResults : ICommandObserver {
  std::vector<CommandCheckResult> results;
  void onCommandStarted(const Command&) override {}
  void onCommandCompleted(const Command&, const CommandCheckResult& r) override {
    results.push_back(r);
  }
  void onRequestCompleted(const RequestOutcome&) override {}
};

class TolvexRunnerOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_SKIP_WITHOUT_PROGRAM("python3");
    previous = tolvex::httpClientFactory();
    tolvex::setHttpClientFactory(&makeAsyncTolvexHttpClient);
    tolvex::test::FakeTolvexNodeOptions options;
    options.pages = {{"/Identify.json", "Identify.identifying.json"},
                     {"/Setting.json", "Setting.envelope.json"},
                     {"/DMXPorts.json", "DMXPorts.envelope.json"}};
    node = std::make_unique<FakeTolvexNode>(options);
    client = std::make_shared<tolvex::TolvexDevice>(node->address(), node->port(), "");
    client->setTimeout(2000);
    coordinator.addObserver(&results);
    device.deviceId = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";
    device.tolvexDevice = client;
  }
  void TearDown() override {
    client.reset();
    device.tolvexDevice.reset();
    node.reset();
    tolvex::setHttpClientFactory(previous);
  }
  // Delivers the client's completions, as the tick does, until every command has ended.
  std::string finished() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (coordinator.activeCount() > 0 && std::chrono::steady_clock::now() < deadline) {
      client->dispatchHttpCompletions();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (results.results.empty()) return "none";
    const CommandCheckResult& r = results.results.back();
    return std::string(checkKindName(r.kind)) + " " + r.message;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const json& r : node->requests())
      out.push_back(r.at("method").get<std::string>() + " " + r.at("path").get<std::string>());
    return out;
  }

  tolvex::HttpClientFactory previous = nullptr;
  std::unique_ptr<FakeTolvexNode> node;
  std::shared_ptr<tolvex::TolvexDevice> client;
  CommandCoordinator coordinator;
  FakeNodeResults results;
  NoRefreshGateway gateway;
  TolvexCommandRunner runner{gateway, coordinator};
  ResolvedDevice device;
};

TEST_F(TolvexRunnerOverHttp, IdentifyPostsTheStatusAndReadsItBack) {
  ASSERT_TRUE(runner.identify(device, 1, "r1", nullptr));
  EXPECT_EQ(finished(), "Success TOLVEX identify verified");  // the fixture page shows 2
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /set_identify", "GET /Identify.json"}));
  EXPECT_EQ(FakeTolvexNode::form(node->requests().at(0)),
            (Pairs{{"IdentifyStatus", "2"}, {"EndFlag", "1"}}));
}

TEST_F(TolvexRunnerOverHttp, RebootAndResetAreOnePostEach) {
  std::vector<std::string> resets;
  TolvexRunnerCallbacks callbacks;
  callbacks.onDeviceResetting = [&](const std::string& id) { resets.push_back(id); };
  runner.setCallbacks(callbacks);
  ASSERT_TRUE(runner.rebootDevice(device, "r1"));
  EXPECT_EQ(finished(), "Success Update successful");
  ASSERT_TRUE(runner.factoryResetDevice(device, "r2"));
  EXPECT_EQ(finished(), "Success Update successful");
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /Reboot_Device", "POST /Reset_Default"}));
  EXPECT_EQ(resets, std::vector<std::string>{device.deviceId});
}

TEST_F(TolvexRunnerOverHttp, SaveInfoCarriesTheFieldsInTheNodesOrder) {
  std::vector<std::string> applied;
  TolvexRunnerCallbacks callbacks;
  callbacks.onIpChangeApplied = [&](const std::string&, const std::string& oldIp,
                                    const std::string& newIp,
                                    UnifiedDevice*) { applied.push_back(oldIp + " " + newIp); };
  runner.setCallbacks(callbacks);
  TolvexRunnerCallbacks::IpConfigUpdate update;
  update.setIpAddress("10.0.0.9");
  update.setSubnetMask("255.0.0.0");
  update.setIsDhcp(false);
  ASSERT_TRUE(runner.setIpConfig(device, update));
  EXPECT_EQ(finished(), "Success Update successful");
  ASSERT_EQ(paths(), std::vector<std::string>{"POST /save_info"});
  const Pairs form = FakeTolvexNode::form(node->requests().at(0));
  std::vector<std::string> keys;
  for (const auto& [key, value] : form) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ipaddress", "netmask", "gateway", "addressmode",
                                            "EndFlag"}));
  EXPECT_EQ(form.at(2).second, "000.000.000.000");  // no gateway known or given
  EXPECT_EQ(form.at(3).second, "3");
  EXPECT_EQ(applied, std::vector<std::string>{node->address() + " 10.0.0.9"});
}

TEST_F(TolvexRunnerOverHttp, SettingsFormInTheNodesOrderAndReadBack) {
  org::openapitools::server::model::TolvexDeviceSettingsUpdate update;
  update.setDeviceName("Stage Left");  // the page the node serves shows it
  update.setDisplayTimeout(3);
  ASSERT_TRUE(runner.setSettings(device, update, "s1"));
  EXPECT_EQ(finished(), "Success Update successful");
  // Nothing of the node is known: its page is read before the form goes, so the form is the
  // node's own (a Pellow's, with its PIN fields) with the two changes.
  ASSERT_EQ(paths(), (std::vector<std::string>{"GET /Setting.json", "POST /save_setting",
                                               "GET /Setting.json"}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : FakeTolvexNode::form(node->requests().at(1))) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"DeviceName",
                                            "DeviceID",
                                            "DisplayTimeout",
                                            "DisplayBrightness",
                                            "LEDBrightness",
                                            "HomeScreenMode",
                                            "UniverseMode",
                                            "GlobalRDMmode",
                                            "ArtNetSyncMaster",
                                            "sACNSyncMaster",
                                            "signallossmode",
                                            "signallossHoldtime",
                                            "signallossCueNUM",
                                            "signallossfadetime",
                                            "signallossSendValue",
                                            "startupmode",
                                            "startupCueNUM",
                                            "PINMode",
                                            "PinNum",
                                            "EndFlag"}));
  // The node's PIN is in its page, never in the command's values.
  EXPECT_EQ(results.results.back().observedValue.get().dump().find("4711"), std::string::npos);

  update.setDeviceName("Elsewhere");
  ASSERT_TRUE(runner.setSettings(device, update, "s2"));
  EXPECT_EQ(finished(), "PartialSuccess Settings verification mismatch after update");
}

TEST_F(TolvexRunnerOverHttp, TwoChangedDmxPortsAreBothPosted) {
  org::openapitools::server::model::TolvexDmxPortUpdate a, b;
  a.setLabel("Port A");
  b.setMode(1);
  ASSERT_TRUE(runner.setDmxPorts(device, {a, b}));
  EXPECT_EQ(finished(), "Success Update successful");  // the page shows both
  // The settings (for the universe numbering) and the ports are read first.
  const std::vector<std::string> sent = paths();
  ASSERT_GE(sent.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 6),
            (std::vector<std::string>{"GET /Setting.json", "GET /DMXPorts.json",
                                      "GET /DMXPortsGet.json", "POST /save_dmx_port",
                                      "POST /save_dmx_port", "GET /DMXPorts.json"}));
  std::vector<std::string> indexes;
  for (size_t i = 3; i < 5; ++i) {
    indexes.push_back(FakeTolvexNode::form(node->requests().at(i)).at(0).second);
  }
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(indexes, (std::vector<std::string>{"1", "2"}));
}

}  // namespace
