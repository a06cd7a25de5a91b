// sACN datagrams, controller ticks and monitor subscriptions on threads of their own, as in
// the server: no deadlock between the graph's lock, the monitor's and the membership
// registry's, and no tap used after it was freed.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "DmxUniverseMonitor.h"
#include "IWsBroadcaster.h"
#include "IWsSubscriptionStore.h"
#include "SacnFixtures.h"
#include "UniverseInputTable.h"

namespace {

using namespace sacn_test;

class ToggledSubscriptions : public IWsSubscriptionStore {
 public:
  std::vector<std::string> subscribers(const std::string& topic) const override {
    std::lock_guard lock(mutex);
    return topics.contains(topic) ? std::vector<std::string>{"s1"} : std::vector<std::string>{};
  }
  void set(const std::string& topic, bool on) {
    std::lock_guard lock(mutex);
    if (on) {
      topics.insert(topic);
    } else {
      topics.erase(topic);
    }
  }
  mutable std::mutex mutex;
  std::set<std::string> topics;
};

class NullBroadcaster : public IWsBroadcaster {
 public:
  void broadcast(const std::string&, const std::vector<std::string>&) override { ++sent; }
  std::atomic<int> sent{0};
};

TEST(SacnMonitorStress, DatagramsTicksAndSubscriptionsOnTheirOwnThreads) {
  std::atomic<int64_t> now{kStart};
  UniverseManager manager{[&now] { return now.load(); }};
  fakes::FakeUdpSocket socket;
  SacnMulticastRegistry memberships;
  memberships.setSocket(&socket);
  UniverseInputTable inputs(&memberships);
  ToggledSubscriptions subscriptions;
  NullBroadcaster broadcaster;
  DmxUniverseMonitor monitor({nullptr, &inputs, &subscriptions, &broadcaster, nullptr, nullptr},
                             {});
  SacnDispatcher dispatcher;
  std::atomic<bool> done{false};

  std::thread receiver([&] {
    uint8_t sequence = 0;
    while (!done.load()) {
      for (uint16_t universe = 1; universe <= 3; ++universe) {
        const auto packet = dataPacket({.cid = cidOf(uint8_t(universe)),
                                        .syncAddress = uint16_t(sequence % 2 * 9),
                                        .sequence = ++sequence,
                                        .universe = universe,
                                        .slots = ramp(512)});
        dispatcher.handleBuffer(packet.data(), packet.size(), ConnectionInfo{});
      }
      const auto sync = syncPacket(9);
      dispatcher.handleBuffer(sync.data(), sync.size(), ConnectionInfo{});
    }
  });
  std::thread ticker([&] {
    while (!done.load()) {
      now += 700'000;
      manager.tick();
      memberships.applyMemberships();
    }
  });
  for (int round = 0; round < 300; ++round) {
    const std::string topic = "network/dmx-universe/sacn/" + std::to_string(round % 3 + 1);
    subscriptions.set(topic, true);
    EXPECT_TRUE(monitor.subscribe(topic, "s1").ok);
    monitor.runPass();
    subscriptions.set(topic, round % 2 == 0);
    monitor.runPass();
  }
  done.store(true);
  receiver.join();
  ticker.join();
  monitor.stop();
  EXPECT_GT(broadcaster.sent.load(), 0);
  for (size_t i = 0; i < UniverseInputTable::SacnInputPortCount; ++i)
    EXPECT_EQ(inputs.sacnPort(i).universeAddress(), UniverseAddress{}) << i;
}

}  // namespace
