#pragma once

// The clocks and waits of the RDM exchange behind file transfer, injectable so that tests
// drive time. Waits are on the monotonic clock, so a wall-clock step never stretches one.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "MonotonicClock.h"

namespace mx::core {

struct RdmExchangeTiming {
  using WaitUntil = std::function<void(std::condition_variable&, std::unique_lock<std::mutex>&,
                                       int64_t deadlineNanos)>;
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  // Monotonic nanoseconds; the deadlines of the waits are on this clock.
  MonotonicNanos now = &monotonicNanos;
  // Blocks until a notification or the deadline; may return early.
  WaitUntil waitUntil = [](std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                           int64_t deadlineNanos) {
    condition.wait_until(
        lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadlineNanos)));
  };
  // The ACK_TIMER waits.
  Sleeper sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  // UTC time in 100-ns ticks since 1970, for the download's file name.
  std::function<int64_t()> wallTicks = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() /
           100;
  };
};

}  // namespace mx::core
