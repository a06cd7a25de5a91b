#pragma once

// The clock a replay paces its datagrams by: microseconds of a steady clock and a wait for a
// due time that a stop request ends at once. Tests inject their own.

#include <cstdint>
#include <memory>
#include <stop_token>

class ReplayClock {
 public:
  virtual ~ReplayClock() = default;
  virtual int64_t nowMicros() = 0;
  // Returns once `nowMicros()` has reached `dueUs` or `stop` is requested.
  virtual void waitUntil(int64_t dueUs, std::stop_token stop) = 0;

  // The steady clock of the process.
  static std::shared_ptr<ReplayClock> steady();
};
