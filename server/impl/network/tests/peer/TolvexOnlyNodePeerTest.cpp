// A Tolvex node that answers its pages but sends no ArtPollReply, alone on the link: the python3
// stand-in node on loopback, known to the controller's Tolvex manager as a probe would make it
// known, read over the server's own HTTP client while the controller ticks. The view refresh
// makes it a row with its Tolvex data, and its front-panel PIN is in no row and no log record.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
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

// Whether the text holds the PIN of the node's settings page as a number of its own.
bool holdsTolvexOnlyPagePin(const std::string& text) {
  static constexpr std::string_view kPin = "4711";
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t at = text.find(kPin); at != std::string::npos; at = text.find(kPin, at + 1)) {
    const bool before = at > 0 && isDigit(text[at - 1]);
    const size_t end = at + kPin.size();
    const bool after = end < text.size() && isDigit(text[end]);
    if (!before && !after) return true;
  }
  return false;
}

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
    // Pages other than the index are read while someone asks for them, as a client's view does.
    tolvex.requestEndpoints(node.address(), {tolvex::TolvexEndpoint::Settings},
                            tolvex::EndpointDemandPriority::Normal);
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
    EXPECT_FALSE(holdsTolvexOnlyPagePin(sent.dump())) << sent.dump();
    EXPECT_FALSE(holdsTolvexOnlyPagePin(uiDeviceToJson(*each).dump()));
  }
  const std::vector<json> records = mx::test::structuredRecords(log);
  EXPECT_FALSE(records.empty());
  bool pagesLogged = false;
  for (const json& record : records) {
    const std::string text = record.dump();
    pagesLogged |= text.find("Setting.json") != std::string::npos;
    EXPECT_FALSE(holdsTolvexOnlyPagePin(text)) << text;
  }
  EXPECT_TRUE(pagesLogged) << "the page reads are logged, so a PIN in them would be seen";
}

}  // namespace
