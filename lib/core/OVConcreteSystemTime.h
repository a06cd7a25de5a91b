#pragma once

#include <ctime>

#include "OVSystemTimeInterface.h"

// The host's wall clock.
class OVConcreteSystemTime : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override;
  // A CLOCK_REALTIME reading as microseconds since 1970 (UTC).
  static int64_t microsSinceEpoch(const timespec& time);
};
