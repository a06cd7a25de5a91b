#pragma once

// Wall-clock time as shown and stored times count it: 100-ns ticks since 1970-01-01 UTC.
// Components take the clock as an injectable function so that tests can drive time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <ratio>

using WallClockTicks = std::function<int64_t()>;

inline int64_t toWallTicks(std::chrono::system_clock::time_point time) {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
  return std::chrono::duration_cast<Ticks>(time.time_since_epoch()).count();
}

inline int64_t systemWallTicks() { return toWallTicks(std::chrono::system_clock::now()); }
