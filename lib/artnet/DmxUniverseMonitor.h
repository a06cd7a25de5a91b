#pragma once

// Live DMX levels for browser clients: one tap per watched universe in the universe graph,
// the latest frame with reception statistics, and a worker thread that publishes universe
// documents (at most every 50 ms per universe) and the overview of every known universe
// (at most every second) to the subscribed WebSocket sessions. With a history repository it
// also records slot values that stayed unchanged for the debounce time.
//
// Locks: the wake lock (wake count, running flag) and the universe lock (the monitored
// universes). Taps run on the threads that deliver frames, inside the graph's lock, and take
// the universe lock; so taps are attached and detached, and documents sent, with the
// universe lock released.

#include <array>
#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "IUniverseHistoryRepository.h"
#include "MonotonicClock.h"
#include "UniverseAddress.h"
#include "UniverseGraphNode.h"

class IDmxLiveDevices;
class IObservedUniverseRegistry;
class IUniverseTapHost;
class IWsBroadcaster;
class IWsSubscriptionStore;

class DmxUniverseMonitor {
 public:
  static constexpr std::string_view OverviewTopic = "network/dmx-overview";
  static constexpr std::string_view UniverseTopicPrefix = "network/dmx-universe/";

  struct Options {
    int64_t universePublishIntervalMs = 50;
    int64_t workerPeriodMs = 100;
    int64_t overviewIntervalMs = 1000;
    size_t universeCapacity = 1024;
    size_t sessionLimit = 64;  // universe topics per session; 0 = no limit
    int64_t historyDebounceMs = 10000;
  };

  struct Collaborators {
    IDmxLiveDevices* live = nullptr;
    IUniverseTapHost* taps = nullptr;
    IWsSubscriptionStore* subscriptions = nullptr;
    IWsBroadcaster* broadcaster = nullptr;
    IUniverseHistoryRepository* history = nullptr;  // none: no history
    IObservedUniverseRegistry* observed = nullptr;  // none: no observed rows
  };

  struct Clocks {
    MonotonicNanos monotonic;                  // nanoseconds; the steady clock when empty
    std::function<int64_t()> wallTicks;        // 100 ns since 1970; the system clock when empty
    std::function<std::string()> activeRigId;  // the log session's when empty
  };

  struct SubscriptionResult {
    bool ok = true;
    std::string code;
    std::string message;
  };

  // A universe topic, parsed.
  struct UniverseTopic {
    std::string protocol;
    uint16_t universe = 0;
    UniverseAddress address;
  };

  DmxUniverseMonitor(Collaborators collaborators, Options options, Clocks clocks = {});
  ~DmxUniverseMonitor();
  DmxUniverseMonitor(const DmxUniverseMonitor&) = delete;
  DmxUniverseMonitor& operator=(const DmxUniverseMonitor&) = delete;

  // Starts the worker once; a second call does nothing.
  void start();
  // Ends the worker and detaches every tap.
  void stop();
  // Something changed: the worker runs a pass at once.
  void wake();

  static bool isOverviewTopic(std::string_view topic);
  static bool isUniverseTopic(std::string_view topic);
  static std::optional<UniverseTopic> parseUniverseTopic(std::string_view topic);

  // Starts monitoring the topic's universe for the session (already in the subscription
  // store); fails with "BAD_SUBSCRIPTION", "CAPACITY_LIMIT" or "ATTACH_FAILED".
  SubscriptionResult subscribe(const std::string& topic, const std::string& sessionId);

  // Monitors these universe topics whether or not a session subscribes (the open Rig's
  // universes, for their history); topics that are no universe topic are skipped, and what
  // is beyond the capacity is logged. Replaces the previous list.
  void watchUniverses(const std::vector<std::string>& topics);
  // The topics of a Rig's universes: Art-Net and sACN for every number each protocol has.
  static std::vector<std::string> rigUniverseTopics(const std::vector<int>& universes);

  // The overview document now.
  std::string overview();
  std::string buildOverviewEnvelope(int64_t nowNanos);

  // One pass of the worker: drops universes nobody watches, publishes what is due, writes
  // the history samples taken since the last pass.
  void runPass();

  size_t monitoredCount() const;

 private:
  class UniverseTap;
  struct MonitoredUniverse;
  struct HistoryBatch {
    std::string rigId;
    std::vector<UniverseHistorySample> samples;
  };

  void runLoop();
  void onTapFrame(const UniverseTap& tap, const UniverseFrame& frame);
  void onTapTimedOut(const UniverseTap& tap);
  static size_t storeChangedSlots(std::array<uint8_t, DmxUniverseSlots>& stored,
                                  const uint8_t* data, size_t length, uint16_t* changed);
  void recordHistoryLocked(MonitoredUniverse& universe, std::span<const uint16_t> changed,
                           int64_t now, int64_t wall);
  MonitoredUniverse* findLocked(const UniverseTap& tap);
  std::string buildUniverseDocument(const MonitoredUniverse& universe);
  static void pruneWindow(MonitoredUniverse& universe, int64_t now);
  int64_t monotonicNow() const;
  int64_t wallTicksNow() const;

  Collaborators collaborators_;
  Options options_;
  Clocks clocks_;

  std::mutex wakeMutex_;
  std::condition_variable wakeCondition_;
  uint64_t wakeCount_ = 0;
  std::atomic<bool> running_{false};
  std::thread worker_;

  mutable std::mutex universeMutex_;
  std::unordered_map<std::string, std::unique_ptr<MonitoredUniverse>> universes_;
  std::vector<HistoryBatch> pendingHistory_;
  std::set<std::string> watched_;  // monitored without subscribers

  // Worker state.
  bool overviewBuilt_ = false;
  int64_t lastOverviewAt_ = 0;
  std::string lastOverviewText_;
};
