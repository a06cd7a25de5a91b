// Taps added and removed under the tick lock while the tick runs and datagrams arrive on all
// four of the controller's ports: what the sanitizers look at is that nothing races.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ArtNetPacketImages.h"
#include "ArtNetTestPackets.h"
#include "ControllerTestPlatform.h"
#include "EnabledControllerSupport.h"
#include "OVController.h"
#include "SacnTestPackets.h"
#include "SocketLayerFakes.h"

namespace {

using controller_test::FixedTime;

class CountingTap : public UniverseGraphNode {
 public:
  void onFrame(const UniverseFrame& frame) override {
    if (frame.length > 0) ++frames;
  }
  std::atomic<int> frames{0};
};

TEST(OVControllerTapsStress, TapsChangeUnderTheTickLockBesideTicksAndDatagrams) {
  FixedTime time;
  fakes::FakeUdpSocketFactory factory;
  OVControllerPlatform platform = controller_test::fakePlatform(time, factory, monotonicNanos);
  platform.signetSupport = ovcontroller::signet_support::makeSignetControllerSupport;
  OVController controller(platform);

  std::vector<fakes::FakeUdpSocket*> sockets;
  for (uint16_t port : OVController::kIntakePorts) {
    auto* socket = static_cast<fakes::FakeUdpSocket*>(controller.socketManager().findSocket(port));
    ASSERT_NE(socket, nullptr) << port;
    sockets.push_back(socket);
  }

  // Per port, datagrams that reach a tapped universe or at least its engine's intake.
  const IPv4 sender = IPv4::fromOctets(10, 0, 0, 77);
  const auto poll = artnet::buildArtPoll(0, 0, 0, 0);
  const std::vector<std::vector<std::vector<uint8_t>>> datagrams = {
      {sacn_test::dataPacket({.cid = sacn_test::cidOf(3), .universe = 1, .slots = {1, 2, 3}}),
       sacn_test::dataPacket({.cid = sacn_test::cidOf(4), .universe = 2, .slots = {4, 5}})},
      {std::vector<uint8_t>(60, 0x10)},  // not LLRP: dropped by the intake
      {std::vector<uint8_t>(40, 0x41)},  // not Sig-Net
      {artnet_test::artDmx(1, 0, 1, 8, 8), artnet_test::artDmx(2, 0, 2, 8, 8),
       std::vector<uint8_t>(poll.begin(), poll.end())},
  };

  std::vector<std::unique_ptr<CountingTap>> taps;
  for (int i = 0; i < 4; ++i) taps.push_back(std::make_unique<CountingTap>());

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop.load()) controller.tick();
  });
  for (size_t p = 0; p < sockets.size(); ++p) {
    threads.emplace_back([&, p] {
      size_t next = 0;
      while (!stop.load()) {
        const auto& list = datagrams[p];
        sockets[p]->receive(sender, list[next++ % list.size()]);
      }
    });
  }
  // Two threads tap and untap: Art-Net universes 1 and 2, sACN universes 1 and 2, so that
  // claims, republished ports, group joins and releases overlap with the traffic.
  std::vector<std::thread> tappers;
  for (int t = 0; t < 2; ++t) {
    tappers.emplace_back([&, t] {
      const UniverseAddress addresses[] = {{UniverseAddress::ArtNetInputKind, 0, uint16_t(t + 1)},
                                           {UniverseAddress::SacnInputKind, 0, uint16_t(t + 1)}};
      for (int round = 0; round < 150; ++round) {
        for (const UniverseAddress& address : addresses)
          EXPECT_TRUE(controller.tickLockedTaps().addUniverseTap(address, taps[t * 2].get()));
        for (const UniverseAddress& address : addresses)
          controller.tickLockedTaps().addUniverseTap(address, taps[t * 2 + 1].get());
        std::this_thread::yield();
        for (const UniverseAddress& address : addresses) {
          controller.tickLockedTaps().removeUniverseTap(address, taps[t * 2].get());
          controller.tickLockedTaps().removeUniverseTap(address, taps[t * 2 + 1].get());
        }
      }
    });
  }
  for (std::thread& tapper : tappers) tapper.join();
  stop = true;
  for (std::thread& thread : threads) thread.join();

  // Everything released again, and the controller's own node publishes nothing more.
  for (uint16_t universe : {uint16_t(1), uint16_t(2)}) {
    EXPECT_EQ(
        controller.universeManager().findOwner({UniverseAddress::ArtNetInputKind, 0, universe}),
        nullptr);
    EXPECT_EQ(controller.universeManager().findOwner({UniverseAddress::SacnInputKind, 0, universe}),
              nullptr);
  }
  EXPECT_EQ(controller.artNetDeviceInfoManager().getLocalDevice()->bindIndexes.findValue(2),
            nullptr);
  int frames = 0;
  for (const auto& tap : taps) frames += tap->frames.load();
  EXPECT_GT(frames, 0) << "some traffic reached a tap while it was connected";
}

}  // namespace
