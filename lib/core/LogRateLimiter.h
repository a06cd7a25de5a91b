#pragma once

// Holds back repeats of one kind of log record that outside traffic or a steady condition can
// produce at any rate: at most `burst` records per interval are written, and the first record
// written after a held-back stretch says how many were held back ("similar warnings
// suppressed"). One limiter per kind of record; it is safe to share between threads.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "MonotonicClock.h"

class LogRateLimiter {
 public:
  // Records caused by datagrams: one every 10 s per kind.
  static constexpr int64_t kDefaultIntervalNanos = 10'000'000'000;
  // Records of a condition that can last for hours (no usable interface): one every 5 min.
  static constexpr int64_t kSteadyConditionIntervalNanos = 300'000'000'000;

  explicit LogRateLimiter(int64_t intervalNanos = kDefaultIntervalNanos, uint32_t burst = 1,
                          MonotonicNanos clock = {});
  LogRateLimiter(const LogRateLimiter&) = delete;
  LogRateLimiter& operator=(const LogRateLimiter&) = delete;

  // A value when the record may be written now: the number held back since the last one
  // written. No value: hold this one back (it is counted).
  std::optional<uint64_t> admit();
  void setClock(MonotonicNanos clock);
  uint64_t heldBack() const;

 private:
  int64_t now() const;

  const int64_t intervalNanos_;
  const uint32_t burst_;
  MonotonicNanos clock_;
  mutable std::mutex mutex_;
  bool started_ = false;
  int64_t windowStart_ = 0;
  uint32_t writtenInWindow_ = 0;
  uint64_t heldBack_ = 0;
};

// " (N similar warnings suppressed)" when N is not 0, else empty: the tail of the record
// written after held-back ones.
std::string suppressedNote(uint64_t heldBack);
