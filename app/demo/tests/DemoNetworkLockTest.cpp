// Sixteen owners of two demo sockets each, polled on one thread per owner, while a second
// thread per owner sends on the same sockets holding the sockets' intake lock and an engine
// mutex that the receive handlers take too (as an engine's tick does), under loss and jitter,
// on the real monotonic clock. Handlers reply from inside the handler; the senders re-open a
// socket now and then while its poll may be running. Nothing may deadlock, and the sanitizers
// must stay quiet.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "DemoNetworkHub.h"
#include "DemoNetworkLink.h"
#include "DemoUdpSocketFactory.h"

namespace {

using mx::demo::demoMacAddress;
using mx::demo::DemoNetworkHub;
using mx::demo::DemoNetworkLink;
using mx::demo::DemoUdpSocket;
using mx::demo::DemoUdpSocketFactory;

constexpr int kOwners = 16;
constexpr uint16_t kBroadcastPort = 6454;
constexpr uint16_t kUnicastPort = 6455;
constexpr auto kRunTime = std::chrono::seconds(2);
constexpr auto kDeadlockAfter = std::chrono::seconds(60);
const IPv4 kGroup = IPv4::fromOctets(239, 255, 0, 1);

IPv4 ownerAddress(int owner) { return IPv4::fromOctets(10, 0, 0, uint8_t(owner + 1)); }

struct Owner {
  std::unique_ptr<DemoNetworkLink> link;
  std::unique_ptr<DemoUdpSocketFactory> factory;
  DemoUdpSocket* broadcast = nullptr;
  DemoUdpSocket* unicast = nullptr;
  std::shared_ptr<IntakeLock> intake = std::make_shared<IntakeLock>();
  std::mutex engine;
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> sent{0};
};

TEST(DemoNetworkLocks, PollersSendersAndHandlersNeverDeadlock) {
  DemoNetworkHub hub;
  hub.setConditions({200, 500, 0.1});
  std::vector<std::unique_ptr<Owner>> owners;
  for (int i = 0; i < kOwners; ++i) {
    auto& owner = *owners.emplace_back(std::make_unique<Owner>());
    owner.link = std::make_unique<DemoNetworkLink>("dev-" + std::to_string(i), ownerAddress(i),
                                                   IPv4(0xffffff00u), demoMacAddress(i), i + 2);
    owner.factory = std::make_unique<DemoUdpSocketFactory>(hub, owner.link.get());
    owner.broadcast = &owner.factory->createSocket();
    owner.unicast = &owner.factory->createSocket();
    for (DemoUdpSocket* socket : {owner.broadcast, owner.unicast}) {
      socket->setIntakeLock(owner.intake);
      socket->setReceiveHandler(
          [&owner, socket](ConnectionInfo& from, std::span<const uint8_t> data) {
            std::lock_guard engine(owner.engine);
            const uint64_t count = ++owner.received;
            if (count % 16 == 0 && data.size() > 1) {
              const uint8_t reply[] = {0};  // a reply is never answered
              socket->sendPacket(from.sourceIp, from.sourcePort, reply);
            }
          });
    }
    owner.broadcast->open(kBroadcastPort);
    owner.unicast->open(kUnicastPort);
    owner.broadcast->subscribeMulticast(kGroup);
  }

  std::atomic<bool> stop{false};
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  int running = 0;
  std::vector<std::thread> threads;
  auto start = [&](auto body) {
    {
      std::lock_guard lock(doneMutex);
      ++running;
    }
    threads.emplace_back([&, body] {
      body();
      std::lock_guard lock(doneMutex);
      --running;
      doneChanged.notify_all();
    });
  };

  for (int i = 0; i < kOwners; ++i) {
    Owner& owner = *owners[i];
    start([&] {
      while (!stop.load()) {
        owner.factory->pollSockets();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    start([&, i] {
      std::minstd_rand pick(uint32_t(i) + 1);
      const std::vector<uint8_t> payload(530, uint8_t(i));
      for (uint64_t round = 0; !stop.load(); ++round) {
        {
          std::lock_guard intake(*owner.intake);
          std::lock_guard engine(owner.engine);
          owner.broadcast->sendPacket(IPv4(0xffffffffu), kBroadcastPort, payload);
          const int peer = int(pick() % kOwners);
          owner.unicast->sendPacket(ownerAddress(peer), kUnicastPort, payload);
          if (round % 8 == 0) owner.broadcast->sendPacket(kGroup, kBroadcastPort, payload);
          if (round % 64 == 0) owner.unicast->open(kUnicastPort);  // closes and binds again
          if (round % 32 == 0) owner.broadcast->unsubscribeMulticast(kGroup);
          if (round % 32 == 1) owner.broadcast->subscribeMulticast(kGroup);
          owner.sent += 2;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }

  std::this_thread::sleep_for(kRunTime);
  stop.store(true);
  {
    std::unique_lock lock(doneMutex);
    if (!doneChanged.wait_for(lock, kDeadlockAfter, [&] { return running == 0; })) {
      std::fprintf(stderr, "deadlock: %d of %zu threads did not finish\n", running, threads.size());
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
  for (std::thread& thread : threads) thread.join();

  for (int i = 0; i < kOwners; ++i) {
    EXPECT_GT(owners[i]->sent.load(), 0u) << i;
    EXPECT_GT(owners[i]->received.load(), 0u) << i;
  }
  owners.clear();  // factories, then their links, all before the hub
  EXPECT_EQ(hub.endpointCount(), 0u);
}

}  // namespace
