#pragma once

// The two clocks of the Tolvex manager: the wall clock of record times and device time-outs,
// and the monotonic clock of refresh stamps, holds and IP-change expiries. Tests give both as
// functions; a monotonic reading of 0 means "never" to the refresh stamps, so a test clock
// starts above it.

#include <chrono>
#include <cstdint>
#include <functional>

#include "MonotonicClock.h"

namespace tolvex {

struct TolvexClock {
  std::function<int64_t()> systemMicros;  // microseconds since 1970
  MonotonicNanos steadyNanos;

  static TolvexClock standard() {
    return {[] {
              return std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                  .count();
            },
            monotonicNanos};
  }
};

}  // namespace tolvex
