#pragma once

#include "OVSystemTimeInterface.h"

// The host's wall clock.
class OVConcreteSystemTime : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override;
};
