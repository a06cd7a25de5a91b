// The generators' frames reach the server's own DMX input through the demo network: the
// Art-Net and sACN intake on sockets of the server's socket factory feed the universe inputs,
// and the DMX universe monitor publishes the levels of the tapped universes.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "ArtNetControllerHandlers.h"
#include "ArtNetDeviceInfoManager.h"
#include "ArtNetDispatcher.h"
#include "DemoRuntime.h"
#include "DemoRuntimeTestAccess.h"
#include "DemoSceneFixtures.h"
#include "DmxUniverseMonitor.h"
#include "IWsBroadcaster.h"
#include "IWsSubscriptionStore.h"
#include "SacnDispatcher.h"
#include "SacnMulticastRegistry.h"
#include "UniverseInputTable.h"
#include "UniverseManager.h"

namespace {

using Json = nlohmann::json;
using namespace mx::demo;

class Subscriptions : public IWsSubscriptionStore {
 public:
  std::vector<std::string> subscribers(const std::string& topic) const override {
    return topics.contains(topic) ? std::vector<std::string>{"s1"} : std::vector<std::string>{};
  }
  std::set<std::string> topics;
};

class Broadcaster : public IWsBroadcaster {
 public:
  void broadcast(const std::string& text, const std::vector<std::string>&) override {
    std::lock_guard lock(mutex);
    documents.push_back(Json::parse(text));
  }
  std::mutex mutex;
  std::vector<Json> documents;
};

TEST(DemoDmxInput, TheServersInputsSeeTheGeneratorsUniversesWithTheirLevels) {
  const int64_t monotonic = 4'000'000'000;
  const int64_t wallStart = 1'700'000'000'000'000;
  const Json scene =
      demotest::patchedScene(R"([{"op": "replace", "path": "/network/conditions", "value": {}}])");
  DemoRuntime runtime(scene, "/tmp/marlix-demo-root",
                      DemoRuntimeClocks{[&] { return monotonic; }, [&] { return wallStart; }});
  DemoRuntimeTestAccess access(runtime);

  UniverseManager universes{[&] { return access.clock().nowMicros(); }};
  SacnMulticastRegistry memberships;
  UniverseInputTable inputs(&memberships);

  // The controller's two DMX intakes, on sockets of the server's factory.
  SacnDispatcher sacn;
  DemoUdpSocket& sacnSocket = access.serverSockets().createSocket();
  sacnSocket.open(sacn::ACN_SDT_MULTICAST_PORT);
  sacnSocket.setReceiveHandler([&](ConnectionInfo& info, std::span<const uint8_t> bytes) {
    sacn.handleBuffer(bytes.data(), bytes.size(), info);
  });
  memberships.setSocket(&sacnSocket);
  ArtNetDeviceInfoManager artNetDevices;
  ArtDmxHandler artDmx;
  ArtNetDispatcher<1> artNet({&artDmx}, artNetDevices, nullptr);
  DemoUdpSocket& artNetSocket = access.serverSockets().createSocket();
  artNetSocket.open(artnet::ARTNET_PORT);
  artNetSocket.setReceiveHandler([&](ConnectionInfo& info, std::span<const uint8_t> bytes) {
    artNet.handleBuffer(bytes.data(), bytes.size(), info);
  });

  Subscriptions subscriptions;
  Broadcaster broadcaster;
  DmxUniverseMonitor monitor({nullptr, &inputs, &subscriptions, &broadcaster, nullptr, nullptr},
                             {});
  for (const std::string topic :
       {"network/dmx-universe/artnet/5", "network/dmx-universe/sacn/17"}) {
    subscriptions.topics.insert(topic);
    ASSERT_TRUE(monitor.subscribe(topic, "s1").ok) << topic;
  }
  ASSERT_EQ(sacnSocket.memberships(), std::vector<IPv4>{IPv4::fromOctets(239, 255, 0, 17)});

  runtime.setSimulationEpochMicros(access.clock().nowMicros() - 1'234'000);
  runtime.tickDmxGenerators();  // sends
  runtime.tickDmxGenerators();  // hands the frames to the server's sockets
  monitor.runPass();

  const Json& generators = scene.at("dmxGenerators");
  std::map<std::string, int> channel0;
  for (const Json& document : broadcaster.documents) {
    const Json& payload = document.at("payload");
    if (!payload.contains("slots")) continue;
    channel0[payload.at("protocol").get<std::string>() + "/" +
             std::to_string(payload.at("universeId").get<int>())] = payload.at("slots").at(0);
  }
  const int artNetLevel = waveformLevel(generators[0].at("waveform"), 1234);
  const int sacnLevel = waveformLevel(generators[1].at("waveform"), 1234);
  ASSERT_NE(artNetLevel, sacnLevel);
  EXPECT_EQ(channel0,
            (std::map<std::string, int>{{"artnet/5", artNetLevel}, {"sacn/17", sacnLevel}}));
}

}  // namespace
