// A Tolvex node that answers its pages but sends no ArtPollReply, alone on the link: the python3
// stand-in node on loopback, known to the controller's Tolvex manager as a probe would make it
// known, read over the server's own HTTP client while the controller ticks. The view refresh
// makes it a row with its Tolvex data, and its front-panel PIN is in no row and no log record.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "AsyncTolvexHttpClient.h"
#include "CapturedLogLines.h"
#include "ControllerTestPlatform.h"
#include "DeviceActivityLogger.h"
#include "FakeActivityLogRepository.h"
#include "FakeTolvexNode.h"
#include "OVConcreteSystemTime.h"
#include "OVController.h"
#include "OvNetworkManagers.h"
#include "ProcessRunner.h"
#include "SocketLayerFakes.h"
#include "StructuredLogRecords.h"
#include "UIDeviceFactory.h"
#include "UIDeviceJson.h"
#include "UIDeviceRegistry.h"
#include "UINetworkUpdater.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace model = org::openapitools::server::model;

// The PIN of the node's settings page, as a number of its own in any text.
const std::regex kPagePin("(^|[^0-9])4711([^0-9]|$)");

TEST(TolvexOnlyNodePeerTest, ANodeAnsweringOnlyItsPagesIsARowWithItsTolvexDataAndNoPin) {
  MX_SKIP_WITHOUT_PROGRAM("python3");
  mx::test::CapturedLogLines log;
  tolvex::test::FakeTolvexNodeOptions options;
  options.pages = {{"/index.json", "index.envelope.json"},
                   {"/Setting.json", "Setting.envelope.json"},
                   {"/DMXPorts.json", "DMXPorts.envelope.json"}};
  tolvex::test::FakeTolvexNode node(options);

  OVConcreteSystemTime time;
  fakes::FakeUdpSocketFactory sockets;
  OVControllerPlatform platform = controller_test::fakePlatform(time, sockets, {});
  platform.tolvexHttpClientFactory = &makeAsyncTolvexHttpClient;
  OVController controller(platform);
  controller.setTolvexEnabled(true);
  OvNetworkManagers managers(controller);
  UIDeviceRegistry registry;
  registry.addDevice(UIDeviceFactory::createControllerDevice("controller"));
  FakeActivityLogRepository store;
  DeviceActivityLogger logger{store, {}, [] { return std::string("rig"); }};
  UINetworkUpdater updater(managers, registry, logger, "controller",
                           std::make_shared<UINetworkUpdater::StableIdMap>(),
                           UINetworkUpdater::CanonicalIdResolver{});
  {
    tolvex::TolvexManager& tolvex = managers.tolvexManager();
    auto lock = tolvex.lock();
    ASSERT_NE(tolvex.addDevice(node.address(), node.port(), ""), nullptr);
  }
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      controller.tick();
      std::this_thread::sleep_for(10ms);
    }
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joiner{stop, ticker};

  // Refreshed every 200 ms until the node's row carries its settings page.
  std::shared_ptr<UIDevice> row;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    updater.update();
    row.reset();
    for (const auto& candidate : registry.allDevices())
      if (candidate && candidate->getIpAddress() == node.address()) row = candidate;
    if (row && row->tolvexInfoIsSet() && row->getTolvexInfo().settingsIsSet()) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(row) << "no row for the node; requested:" << [&] {
    std::string paths;
    for (const json& r : node.requests()) paths += " " + r.at("path").get<std::string>();
    return paths;
  }();
  ASSERT_TRUE(row->tolvexInfoIsSet() && row->getTolvexInfo().settingsIsSet());
  EXPECT_TRUE(row->getIsTolvex());
  json record;
  to_json(record, static_cast<const model::Device&>(*row));
  const json& settings = record["tolvexInfo"]["settings"];
  EXPECT_EQ(settings["deviceName"], "Stage Left") << record.dump();
  EXPECT_EQ(settings["pinSet"], true);
  EXPECT_FALSE(settings.contains("pinNumber"));

  // The PIN is in no row as the API sends it or the store keeps it, and in no log record.
  for (const auto& each : registry.allDevices()) {
    json sent;
    to_json(sent, static_cast<const model::Device&>(*each));
    EXPECT_FALSE(std::regex_search(sent.dump(), kPagePin)) << sent.dump();
    EXPECT_FALSE(std::regex_search(uiDeviceToJson(*each).dump(), kPagePin));
  }
  const std::vector<json> records = mx::test::structuredRecords(log);
  EXPECT_FALSE(records.empty());
  bool pagesLogged = false;
  for (const json& record : records) {
    const std::string text = record.dump();
    pagesLogged |= text.find("Setting.json") != std::string::npos;
    EXPECT_FALSE(std::regex_search(text, kPagePin)) << text;
  }
  EXPECT_TRUE(pagesLogged) << "the page reads are logged, so a PIN in them would be seen";
}

}  // namespace
