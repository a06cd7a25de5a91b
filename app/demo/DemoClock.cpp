#include "DemoClock.h"

#include <chrono>

namespace mx::demo {

int64_t DemoClock::systemMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

DemoClock::DemoClock(MonotonicNanos monotonic, WallClockMicros wallClock)
    : monotonic_(std::move(monotonic)) {
  baseMicros_ = wallClock();
  baseSteady_ = monotonic_();
}

int64_t DemoClock::runningMicrosLocked() const {
  return baseMicros_ + (monotonic_() - baseSteady_) / 1000;
}

int64_t DemoClock::nowMicros() const {
  std::lock_guard lock(mutex_);
  return paused_ ? frozenMicros_ : runningMicrosLocked();
}

void DemoClock::pause() {
  std::lock_guard lock(mutex_);
  if (paused_) return;
  frozenMicros_ = runningMicrosLocked();
  paused_ = true;
}

void DemoClock::resume() {
  std::lock_guard lock(mutex_);
  if (!paused_) return;
  baseMicros_ = frozenMicros_;
  baseSteady_ = monotonic_();
  paused_ = false;
}

bool DemoClock::isPaused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

}  // namespace mx::demo
