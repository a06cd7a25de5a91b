// One unified device carrying records from three engines, extracted and applied twice: the
// Art-Net node and an RDM responder from olad's captured datagrams through the controller's
// Art-Net dispatcher and RDM engine, and a Tolvex node record that the Tolvex manager read
// from the fake node on loopback over the server's HTTP client.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AsyncTolvexHttpClient.h"
#include "FakeSensorHistoryRepository.h"
#include "FakeTolvexNode.h"
#include "HttpClientFactory.h"
#include "MacAddressResolver.h"
#include "OlaFixtureReplay.h"
#include "ProcessRunner.h"
#include "SensorHistoryRecorder.h"
#include "TolvexManager.h"
#include "TolvexUnifiedDeviceBridge.h"
#include "UIDeviceFactory.h"
#include "UnifiedDeviceManager.h"

namespace {

using Protocol = UnifiedDevice::Protocol;
using tolvex::TolvexEndpoint;
using tolvex::TolvexManager;
using tolvex::test::FakeTolvexNode;
using tolvex::test::FakeTolvexNodeOptions;

constexpr int64_t kNowUs = 1'800'000'000'000'000;

std::string requestedPaths(const FakeTolvexNode& node) {
  std::string paths = "requested:";
  for (const auto& request : node.requests()) paths += " " + request.at("path").get<std::string>();
  return paths;
}

class ExtractAndApply : public ::testing::Test {
 protected:
  ExtractAndApply() : previous_(tolvex::httpClientFactory()) {
    tolvex::setHttpClientFactory(&makeAsyncTolvexHttpClient);
    bridge.setUnifiedDeviceManager(&unified);
    resolver.setResolveFunction([](const std::string&) { return std::optional<std::string>(); });
    services.macResolver = &resolver;
    services.linkManager = nullptr;
    services.wallClock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::microseconds(nowUs));
    };
  }
  ~ExtractAndApply() override {
    SensorHistoryRecorder::setInstance(nullptr);
    tolvex::setHttpClientFactory(previous_);
  }
  void SetUp() override { MX_SKIP_WITHOUT_PROGRAM("python3"); }

  bool tickUntil(const std::function<bool()>& done, int timeoutMs = 8000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      manager.tick();
      {
        const TolvexManager::Lock held = manager.lock();
        if (done()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  int64_t nowUs = kNowUs;
  MacAddressResolver resolver;
  UIDeviceFactory::Services services;
  TolvexManager manager;
  // The bridge stores what the index page tells in the node's record.
  UnifiedDeviceManager unified;
  tolvex::TolvexUnifiedDeviceBridge bridge{&manager};

 private:
  tolvex::HttpClientFactory previous_;
};

TEST_F(ExtractAndApply, TheSecondPassChangesNothingAndOffersTheSensorsAgain) {
  device_test::OlaFixtureReplay replay;
  ASSERT_GT(replay.feed(device_test::olaFixturePath()), 0u);
  const UnifiedDevice* node = replay.nodeDevice();
  ASSERT_NE(node, nullptr);
  // The responder with the most sensors.
  const UnifiedDevice* responder = nullptr;
  size_t mostSensors = 0;
  for (const UnifiedDevice* device : replay.responderDevices()) {
    const auto part = UIDeviceFactory::createFromUnifiedDevice(*device, services).rdm;
    if (part.sensors && part.sensors->size() > mostSensors) {
      mostSensors = part.sensors->size();
      responder = device;
    }
  }
  ASSERT_NE(responder, nullptr) << "no responder of the fixture reported sensors";

  FakeTolvexNodeOptions options;
  options.address = "127.0.0.2";
  options.pages = {{"/index.json", "index.envelope.json"},
                   {"/Setting.json", "Setting.envelope.json"},
                   {"/DMXPorts.json", "DMXPorts.envelope.json"},
                   {"/IP.json", "IP.static.json"},
                   {"/Cues.json", "Cues.json"},
                   {"/Identify.json", "Identify.identifying.json"}};
  FakeTolvexNode fakeNode(options);
  ASSERT_NE(manager.addDevice(fakeNode.address(), fakeNode.port(), ""), nullptr);
  manager.requestEndpoints(
      fakeNode.address(),
      {TolvexEndpoint::Settings, TolvexEndpoint::DmxPorts, TolvexEndpoint::IpConfig,
       TolvexEndpoint::Cues, TolvexEndpoint::Identify},
      tolvex::EndpointDemandPriority::Normal);
  ASSERT_TRUE(tickUntil([&] {
    const tolvex::TolvexDeviceInfo* info = manager.getDeviceInfo(fakeNode.address());
    return info != nullptr && !info->firmwareVersion.empty() && info->settings && info->dmxPorts &&
           info->ipConfig && info->cues && info->identify;
  })) << requestedPaths(fakeNode)
      <<
      [&] {
        const TolvexManager::Lock held = manager.lock();
        const tolvex::TolvexDeviceInfo* info = manager.getDeviceInfo(fakeNode.address());
        if (info == nullptr) return std::string(" no record");
        return " fw=" + info->firmwareVersion + " s=" + std::to_string(info->settings.has_value()) +
               " p=" + std::to_string(info->dmxPorts.has_value()) +
               " ip=" + std::to_string(info->ipConfig.has_value()) +
               " c=" + std::to_string(info->cues.has_value()) +
               " id=" + std::to_string(info->identify.has_value());
      }();

  const TolvexManager::Lock held = manager.lock();
  UnifiedDevice device(
      UnifiedDeviceId(UnifiedDeviceId::generateUuid(), IPv4(device_test::kOlaAddress), {}, {}));
  device.addDevice(Protocol::ARTNET, node->getDeviceInfo(Protocol::ARTNET));
  device.addDevice(Protocol::RDM, responder->getDeviceInfo(Protocol::RDM));
  device.addDevice(Protocol::TOLVEX, manager.getDeviceInfo(fakeNode.address()));

  device_test::FakeSensorHistoryRepository store;
  SensorHistoryRecorder recorder(store, 0, [] { return std::string("rig-a"); });
  SensorHistoryRecorder::setInstance(&recorder);

  const ExtractedDevice first = UIDeviceFactory::createFromUnifiedDevice(device, services);
  ASSERT_TRUE(first.tolvex);
  ASSERT_TRUE(first.rdm.sensors);
  EXPECT_EQ(first.protocols,
            (std::vector<Protocol>{Protocol::RDM, Protocol::ARTNET, Protocol::TOLVEX}));
  const std::shared_ptr<UIDevice> row = UIDeviceFactory::createUIDevice("dev-1", first, services);
  EXPECT_TRUE(row->getIsTolvex());
  EXPECT_EQ(row->getDeviceName(), "Stage Left");  // the settings name over the RDM label
  EXPECT_EQ(row->getIpAddress(), "192.168.1.10");
  EXPECT_EQ(row->getTolvexInfo().getCues().size(), 2u);
  EXPECT_EQ(row->getRdmUid(), *first.rdm.rdmUid);
  EXPECT_EQ(row->getSensors().size(), mostSensors);
  EXPECT_TRUE(row->hasTolvexSummary);
  EXPECT_TRUE(store.offered().empty());  // the first sight only starts the timers

  const UIDevice before = *row;
  nowUs += 1'000'000;
  const ExtractedDevice second = UIDeviceFactory::createFromUnifiedDevice(device, services);
  EXPECT_EQ(second.rdm, first.rdm);
  EXPECT_EQ(second.tolvex, first.tolvex);
  UIDeviceFactory::updateUIDevice(row, second, services);
  EXPECT_EQ(*row, before);

  const auto offered = store.offered();
  ASSERT_EQ(offered.size(), mostSensors);
  for (size_t n = 0; n < offered.size(); ++n) {
    EXPECT_EQ(offered[n].row.deviceId, "dev-1");
    EXPECT_EQ(offered[n].row.sensorId, (*first.rdm.sensors)[n].getId());
    EXPECT_EQ(offered[n].row.ts, nowUs / 1000);
  }
}

}  // namespace
