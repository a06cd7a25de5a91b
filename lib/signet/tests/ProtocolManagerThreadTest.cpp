// Receive threads flood the protocol manager with node messages, forged ones with high
// session ids among them, while the tick side changes scopes and key sets, toggles the mode,
// clears devices and expires, and a reader walks the graph as the view model does. Run under
// AddressSanitizer (and ThreadSanitizer): a service or record freed under a callback shows.
// Afterwards the genuine node is still accepted and online.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "IntakeLock.h"
#include "ManagerServiceTestSupport.h"
#include "ManagerTestSupport.h"
#include "OVSocketManager.h"
#include "ProtocolManager.h"
#include "UnifiedDeviceManager.h"

namespace signet {
namespace {

using namespace signet::test;
using Protocol = UnifiedDevice::Protocol;

struct AtomicClock : OVSystemTimeInterface {
  std::atomic<int64_t> now{kStart};
  int64_t nowMicros() const override { return now.load(); }
};

std::vector<KeySet> keySets(bool both) {
  std::vector<KeySet> sets;
  sets.push_back(derivedKeySet(11, "studio"));
  if (both) sets.push_back(derivedKeySet(21, "stage"));
  return sets;
}

std::array<uint8_t, 32> citizenOf(uint8_t seed, const char* name) {
  const KeySet keys = derivedKeySet(seed, name);
  std::array<uint8_t, 32> out{};
  std::copy(keys.citizenKey.bytes().begin(), keys.citizenKey.bytes().end(), out.begin());
  return out;
}

TEST(ProtocolManagerThreadTest, FloodWhileTheTickRebuildsTheService) {
  fakes::FakeUdpSocketFactory factory;
  OVSocketManager sockets{factory, SocketBindingMode::Direct};
  // Opened by "another engine", so a disabled manager leaves it to the flooding threads.
  auto* socket = static_cast<fakes::FakeUdpSocket*>(sockets.openUdpSocket(kSignetPort));
  ASSERT_NE(socket, nullptr);
  AtomicClock clock;
  UnifiedDeviceManager graph;
  ManagerServiceOptions options;
  options.snoopPolls = false;
  auto manager = std::make_unique<ProtocolManager>(clock, sockets, nullptr, options);
  manager->setUnifiedDeviceManager(&graph);
  ManagerConfig config;
  config.tuid = kManagerTuid;
  config.roleCode = 12;
  manager->setConfiguration(config);
  manager->setScopes({"local"});
  manager->setKeySets(keySets(false));
  manager->tick();

  const std::array<uint8_t, 32> genuineKey = citizenOf(11, "studio");
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> genuineSequence{1};
  const auto genuine = [&] {
    NodeMessage m = summaryMessage();
    m.key = genuineKey;
    m.sequence = genuineSequence.fetch_add(1);
    return nodeDatagram(m);
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop.load()) {
      socket->receive(IPv4::fromOctets(10, 0, 0, 20), genuine(), kNodeGroup);
      NodeMessage endpoint =
          endpointMessage(1, {{0x0901, u16be(7)}, {0x0904, u32be(0x0C)}, {0x0905, {0x04}}});
      endpoint.key = genuineKey;
      endpoint.sequence = genuineSequence.fetch_add(1);
      socket->receive(IPv4::fromOctets(10, 0, 0, 20), nodeDatagram(endpoint), kNodeGroup);
    }
  });
  threads.emplace_back([&] {
    uint32_t n = 0;
    while (!stop.load()) {
      // A high session id under a MAC nobody can check must not lock the genuine node out.
      NodeMessage forged = summaryMessage();
      forged.key = testKey(uint8_t(99 + n % 3));
      forged.session = 0xFFFFFF00u + (n % 200);
      forged.sequence = ++n;
      socket->receive(IPv4::fromOctets(10, 0, 0, uint8_t(30 + n % 50)), nodeDatagram(forged),
                      kNodeGroup);
      RivalPoll poll;
      poll.sequence = n;
      socket->receive(IPv4::fromOctets(10, 0, 0, 31), rivalPoll(poll, testKey(98)), kPollGroup);
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      graph.withLock([&] {
        graph.forEachDevice([&](UnifiedDevice& device) {
          if (const auto* info =
                  dynamic_cast<const DeviceInfo*>(device.getDeviceInfo(Protocol::SIGNET)))
            (void)(info->node.deviceLabel.size() + info->node.uriPath.size());
          for (const auto& [number, port] : device.getPorts()) (void)port.getName().size();
          return true;
        });
      });
      std::this_thread::yield();
    }
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (int step = 0; std::chrono::steady_clock::now() < deadline; ++step) {
    clock.now.fetch_add(50'000);
    manager->tick();
    switch (step % 12) {
      case 1:
        manager->setScopes(step % 24 == 1 ? std::vector<std::string>{"local", "north"}
                                          : std::vector<std::string>{"local"});
        break;
      case 3:
        manager->setKeySets(keySets(step % 24 == 3));
        break;
      case 5:
        manager->setMode(ProtocolMode::Passive);
        break;
      case 6:
        manager->setMode(ProtocolMode::Active);
        break;
      case 7:
        manager->clearDevices();
        break;
      case 8:
        manager->setMode(ProtocolMode::Disabled);
        break;
      case 9:
        manager->setMode(ProtocolMode::Active);
        break;
      case 10:
        manager->removeTimeoutedDevices(clock.now.load());
        break;
      case 11:
        manager->setConfiguration(config);
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.store(true);
  for (std::thread& thread : threads) thread.join();

  // The loop may have stopped in passive or disabled mode, where a rebuilt service does not
  // start; the check below is about the node once the manager is active again.
  manager->setMode(ProtocolMode::Active);
  manager->setKeySets(keySets(false));
  manager->setScopes({"local"});
  manager->tick();
  socket->receive(IPv4::fromOctets(10, 0, 0, 20), genuine(), kNodeGroup);
  {
    std::lock_guard<IntakeLock> hold(*manager->intakeLock());
    const std::optional<Uuid> uuid = manager->bridge().nodeUuid(kNodeTuid);
    ASSERT_TRUE(uuid);
    UnifiedDevice* device = graph.findByUuid(*uuid);
    ASSERT_NE(device, nullptr);
    const auto* info = dynamic_cast<const DeviceInfo*>(device->getDeviceInfo(Protocol::SIGNET));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->node.state, NodeState::Online);
    EXPECT_EQ(info->node.deviceLabel, "Bar");
  }
  manager.reset();
  graph.forEachDevice([](UnifiedDevice& device) {
    EXPECT_FALSE(device.hasProtocol(Protocol::SIGNET));
    return true;
  });
}

}  // namespace
}  // namespace signet
