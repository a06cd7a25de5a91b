// The cycle beside the threads of a running server: a refresh loop, receive threads changing
// the graph through the engines, the tick, and API threads copying rows under the network
// operation lock. A watchdog ends the process when the threads do not finish: a deadlock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "ControllerWorld.h"
#include "DeviceActivityLogger.h"
#include "FakeActivityLogRepository.h"
#include "UIDeviceRegistry.h"
#include "UINetworkUpdater.h"

namespace {

using namespace network_test;

TEST(NetworkUpdateStressTest, RefreshBesideReceiveTickAndApiThreads) {
  Engines engines;
  UIDeviceRegistry registry;
  FakeActivityLogRepository activity;
  DeviceActivityLogger logger(activity, {}, [] { return std::string("rig"); });
  registry.addDevice(UIDeviceFactory::createControllerDevice("controller"));
  UIDeviceFactory::Services services;
  services.linkManager = nullptr;
  UINetworkUpdater updater(*engines.managers, registry, logger, "controller",
                           std::make_shared<UINetworkUpdater::StableIdMap>(), nullptr, services);
  std::mutex networkOperation;
  auto* socket =
      static_cast<fakes::FakeUdpSocket*>(engines.controller->socketManager().findSocket(6454));
  ASSERT_NE(socket, nullptr);

  std::vector<std::future<void>> threads;
  threads.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; i < 150; ++i) {
      std::lock_guard lock(networkOperation);
      updater.update();
    }
  }));
  for (int t = 0; t < 2; ++t) {
    threads.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < 300; ++i) {
        const IPv4 node = IPv4::fromOctets(10, 0, 0, uint8_t(40 + (i + t) % 6));
        ArtPollReplyMembers reply = artnet_test::pollReply({.ip = node});
        reply.setMac(MacAddress::fromBytes({0x02, 0, 0, 0, uint8_t(t), uint8_t(i % 6)}));
        socket->receive(node, std::vector<uint8_t>(reply.data.begin(), reply.data.end()));
        // A TOD that grows and shrinks: responders come and go under the node.
        std::vector<RdmUid> uids;
        for (int u = 0; u < (i % 4); ++u) uids.push_back(RdmUid(0x7a70, uint32_t(100 * t + u)));
        socket->receive(node, artnet_test::todData({.uidTotal = uint16_t(uids.size())}, uids));
      }
    }));
  }
  threads.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; i < 300; ++i) engines.controller->tick();
  }));
  for (int t = 0; t < 2; ++t) {
    threads.push_back(std::async(std::launch::async, [&] {
      size_t seen = 0;
      for (int i = 0; i < 300; ++i) {
        std::vector<UIDevice> copies;
        {
          std::lock_guard lock(networkOperation);
          for (const auto& row : registry.allDevices()) copies.push_back(*row);
        }
        seen += copies.size();
      }
      EXPECT_GT(seen, 0u);
    }));
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (auto& thread : threads) {
    if (thread.wait_until(deadline) != std::future_status::ready) {
      std::fprintf(stderr, "NetworkUpdateStressTest: threads did not finish, deadlock\n");
      std::abort();
    }
    thread.get();
  }
  std::lock_guard lock(networkOperation);
  updater.update();
  EXPECT_GT(registry.deviceCount(), 1u);
}

}  // namespace
