#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "../DemoSceneFixtures.h"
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
  size_t children = 0;
  bool offlineSeen = false;
  size_t total = 0;
  size_t tolvex = 0;  // nodes the controller knows over Tolvex (printed only)
};

Counts countDevices(OVController& controller) {
  std::set<std::string> ips;
  for (const Json& device : shippedScene().at("devices")) ips.insert(device.at("ip"));
  Counts counts;
  std::set<std::string> seenIps;
  controller.unifiedDevices().forEachDevice([&](UnifiedDevice& device) {
    const UnifiedDeviceId& id = device.getId();
    const std::string ip = id.hasIp() ? StringFunctions::ipv4ToString(id.getIp()) : "";
    const bool child =
        device.getParent() != nullptr && device.getParent()->getId().hasIp() &&
        ips.count(StringFunctions::ipv4ToString(device.getParent()->getId().getIp()));
    if (child) {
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

// The server's controller over the demo rig, ticked as the tick thread does every 10 ms.
TEST(DemoControllerIntegration, TheControllerFindsTheVenue) {
  const fs::path root =
      fs::temp_directory_path() / ("demo-controller-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto runtime = std::make_unique<DemoRuntime>(shippedScene(), root);
  installDemoTolvexRouter(*runtime, root);
  std::unique_ptr<DemoNetworkLinkManager> links = runtime->takeLinkManager();
  std::unique_ptr<OVController> controller = runtime->createController();
  controller->setTolvexEnabled(true);
  controller->startDiscoveryWindow(int64_t(10'000'000'000), false);
  const auto start = std::chrono::steady_clock::now();
  Counts counts;
  while (std::chrono::steady_clock::now() - start < 60s) {
    runtime->waitWhilePaused();
    runtime->tickDmxGenerators();
    controller->tick();
    std::this_thread::sleep_for(10ms);
    counts = countDevices(*controller);
    if (counts.nodes == 14 && counts.children == 200) break;
  }
  std::printf("after %lld ms: nodes %zu children %zu Tolvex %zu total %zu\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count(),
              counts.nodes, counts.children, counts.tolvex, counts.total);
  EXPECT_EQ(counts.nodes, 14u);
  EXPECT_EQ(counts.children, 200u);
  EXPECT_FALSE(counts.offlineSeen);
  controller.reset();
  runtime->stop();
  uninstallDemoTolvexRouter();
  runtime.reset();
  fs::remove_all(root);
}

}  // namespace
