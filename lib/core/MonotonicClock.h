#pragma once

// The monotonic clock of retry and refresh intervals, in nanoseconds. Components take it as
// an injectable function so that tests can drive time.

#include <chrono>
#include <cstdint>
#include <functional>

using MonotonicNanos = std::function<int64_t()>;

inline int64_t monotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
