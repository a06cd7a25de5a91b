#include "OVConcreteSystemTime.h"

int64_t OVConcreteSystemTime::nowMicros() const {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return microsSinceEpoch(now);
}

int64_t OVConcreteSystemTime::microsSinceEpoch(const timespec& time) {
  return int64_t(time.tv_sec) * 1000000 + time.tv_nsec / 1000;
}
