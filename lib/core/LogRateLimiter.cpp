#include "LogRateLimiter.h"

#include <utility>

LogRateLimiter::LogRateLimiter(int64_t intervalNanos, uint32_t burst, MonotonicNanos clock)
    : intervalNanos_(intervalNanos), burst_(burst == 0 ? 1 : burst), clock_(std::move(clock)) {}

int64_t LogRateLimiter::now() const { return clock_ ? clock_() : monotonicNanos(); }

std::optional<uint64_t> LogRateLimiter::admit() {
  std::lock_guard lock(mutex_);
  const int64_t time = now();
  if (!started_ || time - windowStart_ >= intervalNanos_) {
    started_ = true;
    windowStart_ = time;
    writtenInWindow_ = 0;
  }
  if (writtenInWindow_ >= burst_) {
    ++heldBack_;
    return std::nullopt;
  }
  ++writtenInWindow_;
  return std::exchange(heldBack_, 0);
}

void LogRateLimiter::setClock(MonotonicNanos clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
  started_ = false;
}

uint64_t LogRateLimiter::heldBack() const {
  std::lock_guard lock(mutex_);
  return heldBack_;
}

std::string suppressedNote(uint64_t heldBack) {
  if (heldBack == 0) return {};
  return " (" + std::to_string(heldBack) + " similar warnings suppressed)";
}
