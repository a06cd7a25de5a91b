#include "OVConcreteSystemTime.h"

#include <time.h>

int64_t OVConcreteSystemTime::nowMicros() const {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
