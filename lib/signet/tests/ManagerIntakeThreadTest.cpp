// The intake lock under load: the tick's expiry and clears on one thread while other threads
// flood the intake. Meant to run under AddressSanitizer; a torn table shows up as a fault or
// as a view that breaks its own bounds.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "IntakeLock.h"
#include "Manager.h"
#include "ManagerTestSupport.h"

namespace signet {
namespace {

using namespace signet::test;

constexpr int kIntakeThreads = 4;
constexpr int kTuidsPerThread = 100;  // 400 senders in all, more than either table holds
constexpr int kRounds = 10;

Tuid tuidFor(int thread, int index) {
  return {0x53, 0x49, 0x47, uint8_t(0x10 + thread), uint8_t(index >> 8), uint8_t(index)};
}

// Each thread's own senders, so the replay guard sees every sender's sequence rise.
std::vector<std::vector<uint8_t>> floodFor(int thread) {
  std::vector<std::vector<uint8_t>> datagrams;
  for (int round = 1; round <= kRounds; ++round) {
    for (int index = 0; index < kTuidsPerThread; ++index) {
      NodeMessage m = summaryMessage(tuidFor(thread, index), "Node");
      m.sequence = uint32_t(round);
      datagrams.push_back(nodeDatagram(m));
      if (index % 8 == 0) {
        NodeMessage forged = m;
        forged.key = testKey(77);
        datagrams.push_back(nodeDatagram(forged));
      }
      if (index % 16 == 0) {
        NodeMessage beacon = beaconMessage();
        beacon.uri = localNodeBeaconUri(m.sender);
        beacon.sender = m.sender;
        beacon.tlvs[0].second = identityValue(m.sender);
        datagrams.push_back(nodeDatagram(beacon));
      }
    }
  }
  return datagrams;
}

// The views stay within their bounds and the observed table holds each sender once.
void expectConsistent(const Manager& manager) {
  const auto observed = manager.observedDevices();
  EXPECT_LE(observed.size(), Manager::kMaxObservedDevices);
  std::set<std::tuple<Tuid, uint16_t, uint32_t>> keys;
  for (const auto& device : observed) {
    EXPECT_TRUE(keys.emplace(device.tuid, device.endpoint, device.sourceAddress.value()).second)
        << "a sender is recorded twice";
    EXPECT_LE(device.firstSeen, device.lastSeen);
  }
  EXPECT_LE(manager.nodeCount(), NodeTable::kMaxNodes);
  EXPECT_LE(manager.todAssemblyCount(), Manager::kMaxTodAssemblies);
}

TEST(ManagerIntakeThreadTest, TickExpiryAndClearsAgainstAnIntakeFlood) {
  std::atomic<int64_t> now{1'700'000'000'000'000};
  std::atomic<int64_t> steady{5'000'000'000};
  ManagerConfig config;
  config.tuid = kOwnTuid;
  Manager manager(
      config, [&] { return now.load(); }, nullptr, [&] { return steady.load(); });
  std::vector<KeySet> keySets;
  keySets.push_back(testKeySet(5));

  // The callbacks run under the intake lock, so plain counters would do; atomics keep the
  // count honest should that ever change.
  std::atomic<int> newNodes{0}, lostNodes{0}, observedCalls{0};
  manager.setNodeUpdateCallback([&](const DiscoveryUpdate& update) {
    if (update.kind == DiscoveryUpdateKind::New) ++newNodes;
    if (update.kind == DiscoveryUpdateKind::Lost) ++lostNodes;
  });
  manager.setObservedDeviceCallback([&](const ObservedDevice&) { ++observedCalls; });

  std::vector<std::vector<std::vector<uint8_t>>> floods;
  for (int t = 0; t < kIntakeThreads; ++t) floods.push_back(floodFor(t));

  std::atomic<int> running{kIntakeThreads};
  std::atomic<bool> go{false};
  std::vector<std::thread> intake;
  for (int t = 0; t < kIntakeThreads; ++t) {
    intake.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      const ConnectionInfo source = sourceAt(IPv4::fromOctets(10, 72, 1, uint8_t(t + 1)), 40001);
      for (const auto& datagram : floods[size_t(t)]) {
        manager.handleIncomingPacket(source, datagram, keySets);
        steady.fetch_add(1'000);
      }
      --running;
    });
  }

  int ticks = 0;
  size_t expiredObserved = 0, expiredNodes = 0;
  go.store(true);
  while (running.load() > 0 || ticks < 20) {
    // One tick: a second passes, then the expiry the protocol manager runs, and now and then
    // the clear of a link going down.
    const int64_t tickNow = now.fetch_add(1'000'000) + 1'000'000;
    expiredObserved += manager.expireObservedDevices(tickNow, kDeviceTimeoutMicros).size();
    expiredNodes += manager.expireNodes(kNodeTimeoutMicros).size();
    if (ticks % 7 == 6) manager.clearNodes();
    if (ticks % 11 == 10) manager.clearObservedDevices();
    if (ticks % 16 == 15) {
      // While the tick holds the lock no datagram gets through, and the tables hold still.
      std::lock_guard hold(*manager.intakeLock());
      const int callsBefore = observedCalls.load();
      const auto before = manager.observedDevices();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      EXPECT_EQ(observedCalls.load(), callsBefore);
      EXPECT_EQ(manager.observedDevices().size(), before.size());
      expectConsistent(manager);
    }
    if (::testing::Test::HasFailure()) break;
    ++ticks;
  }
  for (auto& thread : intake) thread.join();

  EXPECT_GT(newNodes.load(), 0);
  EXPECT_GT(observedCalls.load(), 0);
  expectConsistent(manager);

  // Once the flood is over, the tables still answer as one: every node the count holds can
  // be found, and a quiet spell empties what the clears left.
  size_t found = 0;
  for (int t = 0; t < kIntakeThreads; ++t) {
    for (int index = 0; index < kTuidsPerThread; ++index) {
      if (manager.findNode(tuidFor(t, index))) ++found;
    }
  }
  EXPECT_EQ(found, manager.nodeCount());
  now.fetch_add(kNodeTimeoutMicros + 1);
  const size_t online = manager.expireNodes(kNodeTimeoutMicros).size();
  EXPECT_LE(online, manager.nodeCount());
  EXPECT_TRUE(manager.expireNodes(kNodeTimeoutMicros).empty()) << "a node was lost twice";
  manager.expireObservedDevices(now.load(), kDeviceTimeoutMicros);
  EXPECT_TRUE(manager.observedDevices().empty());
  manager.clearNodes();
  EXPECT_EQ(manager.nodeCount(), 0u);
  EXPECT_EQ(manager.todAssemblyCount(), 0u);
  RecordProperty("ticks", ticks);
  RecordProperty("expired", int(expiredObserved + expiredNodes));
}

}  // namespace
}  // namespace signet
