#pragma once

// The demo server's process clock. Pausing the demo freezes it, so device tables that expire
// entries by the process clock see time stand still; resuming continues from the frozen
// value, so demo time falls behind wall-clock time by every paused interval.

#include <cstdint>
#include <functional>
#include <mutex>

#include "MonotonicClock.h"
#include "OVSystemTimeInterface.h"

namespace mx::demo {

class DemoClock : public OVSystemTimeInterface {
 public:
  // Microseconds since 1970-01-01 UTC.
  using WallClockMicros = std::function<int64_t()>;

  static int64_t systemMicros();

  // Registered as the process clock when no clock is registered yet (the base's rule).
  explicit DemoClock(MonotonicNanos monotonic = monotonicNanos,
                     WallClockMicros wallClock = systemMicros);

  int64_t nowMicros() const override;
  // A second pause keeps the first frozen value; resume while running does nothing.
  void pause();
  void resume();
  bool isPaused() const;

 private:
  int64_t runningMicrosLocked() const;

  MonotonicNanos monotonic_;
  mutable std::mutex mutex_;  // a leaf: nothing is called while it is held but the sources
  int64_t baseMicros_ = 0;
  int64_t baseSteady_ = 0;
  int64_t frozenMicros_ = 0;
  bool paused_ = false;
};

}  // namespace mx::demo
