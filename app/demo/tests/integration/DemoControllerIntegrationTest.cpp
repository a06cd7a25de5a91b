#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "../DemoSceneFixtures.h"
#include "CapturedLogLines.h"
#include "DemoRuntime.h"
#include "OVController.h"
#include "StringFunctions.h"
#include "UnifiedDeviceManager.h"

namespace {

using demotest::shippedScene;
using Json = nlohmann::json;
using namespace mx::demo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Counts {
  size_t nodes = 0;
  size_t children = 0;  // behind a scene node, with a scene identity
  bool offlineSeen = false;
  size_t total = 0;
  size_t tolvex = 0;  // nodes the controller knows over Tolvex (printed only)
};

Counts countDevices(OVController& controller) {
  std::set<std::string> ips;
  for (const Json& device : shippedScene().at("devices")) ips.insert(device.at("ip"));
  Counts counts;
  std::set<std::string> seenIps;
  // The scene's identities of the RDM fixtures behind the nodes.
  std::set<std::pair<uint16_t, uint32_t>> sceneUids;
  for (const Json& device : shippedScene().at("devices")) {
    for (const Json& port : device.at("responderConfig").at("device").at("artnet").at("ports")) {
      for (const Json& fixture : port.value("rdm_devices", Json::array()))
        sceneUids.emplace(fixture.at("uid").at("manufacturer").get<uint16_t>(),
                          fixture.at("uid").at("device_id").get<uint32_t>());
    }
  }
  controller.unifiedDevices().forEachDevice([&](UnifiedDevice& device) {
    const UnifiedDeviceId& id = device.getId();
    const std::string ip = id.hasIp() ? StringFunctions::ipv4ToString(id.getIp()) : "";
    const bool child =
        device.getParent() != nullptr && device.getParent()->getId().hasIp() &&
        ips.count(StringFunctions::ipv4ToString(device.getParent()->getId().getIp()));
    if (child) {
      if (sceneUids.count({id.getRdmUid().manufacturerId, id.getRdmUid().deviceId}))
        ++counts.children;
    } else if (ips.count(ip)) {
      ++counts.nodes;
      seenIps.insert(ip);
    }
    if (ip == "10.42.0.24") counts.offlineSeen = true;
    if (!child && device.hasProtocol(UnifiedDevice::Protocol::TOLVEX)) ++counts.tolvex;
    ++counts.total;
    return true;
  });
  return counts;
}

constexpr std::chrono::seconds kDiscoveryWindow{60};

// The server's controller over the demo rig, ticked as the tick thread does every 10 ms (the
// gate, the generators, the controller) on its own thread.
class DemoControllerIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("demo-controller-" + std::to_string(::getpid()));
    fs::remove_all(root);
    runtime = std::make_unique<DemoRuntime>(shippedScene(), root);
    installDemoTolvexRouter(*runtime, root);
    links = runtime->takeLinkManager();
    controller = runtime->createController();
    controller->setTolvexEnabled(true);
    controller->setDiscoveryWindowFinishedCallback([this] { windowEnded = true; });
    // The demo's start-up discovery window (the seed's server.discovery.startupDurationSeconds).
    controller->startDiscoveryWindow(kDiscoveryWindow.count() * 1'000'000'000, false);
    ticker = std::thread([this] {
      while (!done) {
        runtime->waitWhilePaused();
        {
          std::lock_guard guard(tickLock);
          runtime->tickDmxGenerators();
          controller->tick();
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  void TearDown() override {
    runtime->stop();
    done = true;
    ticker.join();
    controller.reset();
    uninstallDemoTolvexRouter();
    runtime.reset();
    fs::remove_all(root);
  }
  Counts counts() {
    std::lock_guard guard(tickLock);
    return countDevices(*controller);
  }
  // Waits (real time, at most `limit`) until the whole online venue is known.
  Counts waitForVenue(std::chrono::seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    Counts now = counts();
    while (!(now.nodes == 14 && now.children == 200) &&
           std::chrono::steady_clock::now() - start < limit) {
      std::this_thread::sleep_for(100ms);
      now = counts();
    }
    std::printf("after %lld ms: nodes %zu children %zu Tolvex %zu total %zu\n",
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count(),
                now.nodes, now.children, now.tolvex, now.total);
    return now;
  }

  mx::test::CapturedLogLines log;
  fs::path root;
  std::unique_ptr<DemoRuntime> runtime;
  std::unique_ptr<DemoNetworkLinkManager> links;
  std::unique_ptr<OVController> controller;
  std::mutex tickLock;
  std::atomic<bool> done{false};
  std::atomic<bool> windowEnded{false};
  std::thread ticker;
};

TEST_F(DemoControllerIntegration, TheVenueIsFoundSurvivesAPauseAndComesBackAfterAReset) {
  Counts found = waitForVenue(kDiscoveryWindow);
  EXPECT_EQ(found.nodes, 14u);
  EXPECT_EQ(found.children, 200u);
  EXPECT_FALSE(found.offlineSeen);
  EXPECT_FALSE(windowEnded);
  // Every table holds the venue.
  EXPECT_TRUE(log.linesWith("table full").empty());
  EXPECT_TRUE(log.linesWith("map full").empty());

  // The gateways announce the Tolvex family's maker in their ArtPollReply, so the controller's
  // probe hands them to its Tolvex manager, which reads their pages through the in-process
  // client; the native fixtures announce another maker and stay Art-Net and RDM devices.
  size_t tolvexNodes = 0;
  for (const Json& device : shippedScene().at("devices")) {
    if (device.at("responderConfig").at("protocols").at("tolvex").value("enabled", false))
      ++tolvexNodes;
  }
  ASSERT_EQ(tolvexNodes, 10u);
  const auto tolvexDeadline = std::chrono::steady_clock::now() + 20s;
  while (counts().tolvex < 10 && std::chrono::steady_clock::now() < tolvexDeadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counts().tolvex, 10u);

  // Demo time stands still through a pause, so nothing the controller knows expires.
  runtime->pause();
  std::this_thread::sleep_for(5s);
  runtime->resume();
  std::this_thread::sleep_for(1s);
  Counts afterPause = counts();
  EXPECT_EQ(afterPause.nodes, 14u);
  EXPECT_EQ(afterPause.children, 200u);

  // A new fleet answers for the old one.
  ASSERT_TRUE(runtime->reset());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (runtime->statusJson().at("state") == "resetting" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runtime->statusJson().at("state"), "running");
  Counts afterReset = waitForVenue(60s);
  EXPECT_EQ(afterReset.nodes, 14u);
  EXPECT_EQ(afterReset.children, 200u);
  EXPECT_FALSE(afterReset.offlineSeen);
}

}  // namespace
