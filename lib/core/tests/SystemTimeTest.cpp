/*
 * Checks how a clock object becomes the process-wide one and how the concrete clock compares with
 * std::chrono::system_clock. The first test depends on nested scopes: a second clock made while
 * the first lives must neither replace it nor, when destroyed, clear the registration.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "OVConcreteSystemTime.h"
#include "OVSystemTimeInterface.h"

namespace {

class FixedClock : public OVSystemTimeInterface {
 public:
  explicit FixedClock(int64_t micros) : micros_(micros) {}
  int64_t nowMicros() const override { return micros_; }

 private:
  int64_t micros_;
};

TEST(ProcessClock, FirstClockIsRegisteredUntilItIsDestroyed) {
  if (OVSystemTimeInterface::getInstance() != nullptr)
    GTEST_SKIP() << "another test of this process registered a clock that is still alive";
  {
    FixedClock first(1704067200000000);  // 2024-01-01T00:00:00Z
    EXPECT_EQ(OVSystemTimeInterface::getInstance(), &first);
    {
      FixedClock later(5);
      EXPECT_EQ(OVSystemTimeInterface::getInstance(), &first);
    }
    EXPECT_EQ(OVSystemTimeInterface::getInstance(), &first);
    using namespace std::chrono;
    // 1704067200000000 µs are 19723 whole days of 86400 s, so the time point equals midnight
    // exactly.
    EXPECT_EQ(first.now(), sys_days(year(2024) / January / 1));
  }
  EXPECT_EQ(OVSystemTimeInterface::getInstance(), nullptr);
}

TEST(ProcessClock, ConcreteClockReadsTheWallClockInMicroseconds) {
  OVConcreteSystemTime clock;
  // Cutting to microseconds keeps a finer system clock from placing before later than a reading
  // truncated within the same microsecond.
  const auto before =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const OVSystemTimeInterface::TimePoint read = clock.now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, read);
  EXPECT_LE(read, after);
}

}  // namespace
