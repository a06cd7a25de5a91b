#pragma once

// Watches the controller tick from a thread of its own: every 500 ms it compares the time
// since the last tick ended with twice the configured tick interval, warns while the tick is
// late, reports once when it is on time again, and once a minute logs the count and the
// shortest, longest and mean tick duration of that minute.
//
// One per process (`instance`); tests build their own with a scripted clock and drive
// `checkTicks`, `logStatisticsIfDue` and `recordTick` directly.
//
// Threads: the monitor thread runs `run`; the tick thread calls `recordTick` while it holds
// the controller mutex; `statsMutex_` is a leaf and the monitor thread never logs under it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <thread>

#include "MonotonicClock.h"

class OVConfig;

class TickWatchdog {
 public:
  static constexpr int64_t kDefaultTickIntervalMs = 90;
  static constexpr int64_t kCheckPeriodMs = 500;
  static constexpr int32_t kStatsPeriodMinutes = 1;

  // The statistics of the current window, for tests and diagnostics.
  struct Statistics {
    int64_t tickCount = 0;
    int64_t minTickUs = 0;
    int64_t maxTickUs = 0;
    int64_t sumTickUs = 0;
    int64_t windowStart = 0;
  };

  // `config` null: the process configuration, read by every `start`.
  explicit TickWatchdog(MonotonicNanos clock = monotonicNanos, const OVConfig* config = nullptr);
  ~TickWatchdog();
  TickWatchdog(const TickWatchdog&) = delete;
  TickWatchdog& operator=(const TickWatchdog&) = delete;

  static TickWatchdog& instance();

  void start();
  // Must not be called on the monitor thread (it joins it).
  void stop();
  // `tickStart`: the monotonic time at which the tick's work began.
  void recordTick(int64_t tickStart);
  void suspendMonitoring();
  void resumeMonitoring();
  void resetBaseline(int64_t now, bool clearStatistics);
  void checkTicks(int64_t now);
  void logStatisticsIfDue(int64_t now);

  bool isRunning() const { return running_.load(); }
  bool isSuspended() const { return suspended_.load(); }
  bool isArmed() const { return armed_.load(); }
  int64_t tickIntervalMs() const { return tickIntervalMs_; }
  int32_t consecutiveDelays() const { return consecutiveDelays_.load(); }
  Statistics statistics() const;

  // `server.tick_interval_ms` as the watchdog takes it: absent or not an integer gives 90; a
  // present value gets the tick loop's bounds (10 for 0 or less, at most 1000), so that the
  // limit never falls below what the loop itself waits between ticks.
  static int64_t configuredTickIntervalMs(const OVConfig& config);

  // The integer at a dotted key, one object member per segment (an empty key names the root);
  // a missing member, a non-object on the way or a value that is no integer gives the
  // default. Integers outside 32 bits are clamped to the nearest 32-bit value.
  static int32_t readConfigInt(std::string_view key, int32_t defaultValue, const OVConfig& config);
  static int32_t readConfigInt(const nlohmann::json& tree, std::string_view key,
                               int32_t defaultValue);

 private:
  void run();
  void clearStatisticsLocked(int64_t now);

  MonotonicNanos clock_;
  const OVConfig* config_;
  int64_t tickIntervalMs_ = 0;
  float delayFactor_ = 2.0f;
  std::atomic<int64_t> lastTickTime_{0};
  std::atomic<int32_t> consecutiveDelays_{0};
  std::atomic<bool> armed_{false};
  mutable std::mutex statsMutex_;
  Statistics stats_;
  std::thread monitor_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> suspended_{false};
  std::mutex lifecycleMutex_;  // start and stop of the monitor thread
  std::mutex sleepMutex_;
  std::condition_variable wake_;  // a stop ends the pass's sleep at once
};
