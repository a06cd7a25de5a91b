/*
 * Runs the manager, the bridge and the unified devices from several threads for a second and a
 * half, then checks that the two device tables still agree. A tick thread advances fake clocks,
 * two threads make random API calls, one removes unified devices and one walks the records under
 * both locks. The fake hub answers requests through a responder, so no network is involved. After
 * the threads are joined, every Tolvex record a unified device still points to must be one the
 * manager owns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QueuedFakeHttpClient.h"
#include "TolvexManager.h"
#include "TolvexUnifiedDeviceBridge.h"
#include "UnifiedDeviceManager.h"

// The manager, its bridge and the unified devices under several threads at once: the tick
// with the completions and the bridge, API threads adding, removing and moving nodes and
// placing demand, another engine removing unified devices, and a reader walking the devices
// as the view model does. Run under the sanitizers it must stay clean.

namespace {

using tolvex::EndpointDemandPriority;
using tolvex::HttpResult;
using tolvex::TolvexDeviceInfo;
using tolvex::TolvexEndpoint;
using tolvex::TolvexManager;
using Protocol = UnifiedDevice::Protocol;

std::string ipOf(int n) { return "10.0.0." + std::to_string(n); }

std::string indexFor(const std::string& url) {
  const int node = std::stoi(url.substr(std::string("http://10.0.0.").size()));
  // Six hex pairs and five colons make 17 characters, plus the terminating null. The node number
  // must stay below 256 to fit its two digits.
  char mac[18];
  std::snprintf(mac, sizeof mac, "aa:bb:cc:dd:ee:%02x", node);
  // Taking the node number modulo 5 makes some nodes share an RDMUID while their MAC addresses
  // differ: nodes 1 and 6 both report "7a70:1".
  return R"({"FirmwareVer":"1","WebVer":"2","MACAddress":")" + std::string(mac) +
         R"(","RDMUID":"7a70:)" + std::to_string(node % 5) + R"(","OnTime":"1s"})";
}

TEST(TolvexManagerStress, ThreadsAddRemoveMoveReadAndTickTogether) {
  tolvex::test::QueuedHttpHub hub;
  // Returning nothing leaves a request open, so Cues reads can still be pending when their node is
  // moved or removed.
  hub.setResponder([](const std::string& url) -> std::optional<std::pair<HttpResult, std::string>> {
    if (url.find("/index.json") != std::string::npos) {
      if (url.find("/web-api/") != std::string::npos)
        return std::make_pair(HttpResult::NotFound, "");
      return std::make_pair(HttpResult::Success, indexFor(url));
    }
    if (url.find("Cues") != std::string::npos) return std::nullopt;  // left hanging
    return std::make_pair(HttpResult::NotFound, std::string());
  });
  tolvex::test::ScopedQueuedHttpClientFactory factory(hub);

  std::atomic<int64_t> systemUs{1'700'000'000'000'000};
  std::atomic<int64_t> steadyNs{5'000'000'000'000};
  // The clocks are atomics because the tick thread moves them while other threads may read them
  // through the manager. They are declared before the manager so that they outlive it.
  TolvexManager manager({[&] { return systemUs.load(); }, [&] { return steadyNs.load(); }});
  manager.refreshIntervals[TolvexEndpoint::Index] = 1;
  manager.activeRefreshIntervalS = 1;
  UnifiedDeviceManager unified;
  tolvex::TolvexUnifiedDeviceBridge bridge(&manager);
  bridge.setUnifiedDeviceManager(&unified);

  std::atomic<bool> stop{false};
  std::atomic<long> ticks{0};
  std::atomic<long> walks{0};
  std::vector<std::thread> threads;

  threads.emplace_back([&] {
    while (!stop) {
      // Both clocks move by the same half second, one counted in nanoseconds and the other in
      // microseconds.
      steadyNs += 500'000'000;
      systemUs += 500'000;
      manager.tick();
      ++ticks;
    }
  });
  // Fixed seeds repeat each thread's sequence of random numbers, but not how the threads
  // interleave.
  for (unsigned seed : {1u, 2u}) {
    threads.emplace_back([&, seed] {
      std::mt19937 random(seed);
      // Just eight addresses, so the two threads often hit the same node and the source and target
      // of a move can coincide.
      auto node = [&] { return ipOf(1 + int(random() % 8)); };
      while (!stop) {
        switch (random() % 10) {
          case 0:
          case 1:
            manager.addDevice(node(), 80, "");
            break;
          case 2:
            manager.removeDevice(node());
            break;
          case 3:
            manager.moveDeviceToIp(node(), node());
            break;
          case 4:
            manager.registerIpChange(node(), node());
            break;
          case 5:
            manager.requestEndpoints(
                node(), {TolvexEndpoint::Cues, TolvexEndpoint::Identify},
                random() % 2 ? EndpointDemandPriority::Active : EndpointDemandPriority::Normal);
            break;
          case 6:
            manager.releaseEndpoints(node(), {TolvexEndpoint::Cues},
                                     EndpointDemandPriority::Active);
            break;
          case 7:
            manager.transferEndpointDemand(node(), node());
            break;
          case 8:
            manager.refreshDevices("api");
            break;
          default:
            // The default branch is taken for one value in ten and clears for one in fifty of
            // those, about once in 500 steps. More frequent clearing would leave the other calls
            // few devices to work on.
            if (random() % 50 == 0) manager.clearDevices();
            break;
        }
      }
    });
  }
  // Another engine dropping unified devices on its own thread.
  threads.emplace_back([&] {
    std::mt19937 random(3);
    while (!stop) {
      // Collecting and removing happen under one lock; otherwise another thread could delete a
      // device between the two and leave a dangling pointer in the list.
      unified.withLock([&] {
        std::vector<UnifiedDevice*> all;
        unified.forEachDevice([&](UnifiedDevice& device) {
          all.push_back(&device);
          return true;
        });
        if (!all.empty() && random() % 4 == 0)
          unified.removeDevice(nullptr, all[random() % all.size()]);
      });
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // The view model's walk: the manager's lock first, then the unified devices.
  threads.emplace_back([&] {
    while (!stop) {
      // Keep this order, since two threads taking the same two locks in opposite orders can
      // deadlock. Both stay held while the record's strings are copied, so the record cannot be
      // changed or erased midway.
      const TolvexManager::Lock held = manager.lock();
      const auto unifiedHeld = unified.lock();
      unified.forEachDevice([&](UnifiedDevice& device) {
        if (const auto* record =
                dynamic_cast<const TolvexDeviceInfo*>(device.getDeviceInfo(Protocol::TOLVEX))) {
          const std::string copy = record->macAddress + record->firmwareVersion;
          // An intact record gives 17 characters of MAC address and one of firmware version, far
          // below 64.
          EXPECT_LE(copy.size(), 64u);
        }
        return true;
      });
      ++walks;
    }
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  // The threads refer to local variables, so they must be joined before the function ends. Joining
  // also lets the checks below run without locks.
  for (std::thread& thread : threads) thread.join();
  // These minimums catch a run in which a thread was stuck and the test proved nothing.
  EXPECT_GT(ticks.load(), 10);
  EXPECT_GT(walks.load(), 10);
  EXPECT_GT(hub.size(), 100u);

  std::set<const util::DeviceInfoBase*> live;
  manager.forEachDeviceInfo(
      [&](const std::string&, TolvexDeviceInfo& record) { live.insert(&record); });
  unified.forEachDevice([&](UnifiedDevice& device) {
    for (const auto& [protocol, record] : device.getDeviceInfos()) {
      if (protocol == Protocol::TOLVEX && record != nullptr) {
        // Checked in this direction only: a unified device may have been removed while the manager
        // kept its record, so a live record without a unified device is fine.
        EXPECT_EQ(live.count(record), 1u);
      }
    }
    return true;
  });
}

}  // namespace
