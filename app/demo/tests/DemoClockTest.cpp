#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "DemoClock.h"

namespace {

using mx::demo::DemoClock;

constexpr int64_t kStartMicros = 1'700'000'000'000'000;  // wall clock when the clock is made
constexpr int64_t kSecond = 1'000'000'000;               // in nanoseconds

struct Step {
  enum Kind { Advance, Pause, Resume, Expect } kind;
  int64_t value = 0;  // nanoseconds to advance, or the demo time expected (offset from start)
};

struct ClockCase {
  std::string name;
  std::vector<Step> steps;
};

Step advance(int64_t nanos) { return {Step::Advance, nanos}; }
Step expectAt(int64_t offsetMicros) { return {Step::Expect, offsetMicros}; }
const Step pause{Step::Pause};
const Step resume{Step::Resume};

class DemoClockCases : public ::testing::TestWithParam<ClockCase> {};

TEST_P(DemoClockCases, FollowsTheScript) {
  int64_t monotonic = 42 * kSecond;
  DemoClock clock([&] { return monotonic; }, [] { return kStartMicros; });
  int64_t previous = clock.nowMicros();
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    switch (step.kind) {
      case Step::Advance:
        monotonic += step.value;
        break;
      case Step::Pause:
        clock.pause();
        break;
      case Step::Resume:
        clock.resume();
        break;
      case Step::Expect:
        EXPECT_EQ(clock.nowMicros() - kStartMicros, step.value) << "step " << i;
        break;
    }
    const int64_t now = clock.nowMicros();
    EXPECT_GE(now, previous) << "demo time went back at step " << i;
    previous = now;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Script, DemoClockCases,
    ::testing::Values(ClockCase{"RunningTruncatesToMicroseconds",
                                {expectAt(0), advance(999), expectAt(0), advance(1), expectAt(1),
                                 advance(2 * kSecond), expectAt(2'000'001)}},
                      ClockCase{"FrozenValueStaysTheSame",
                                {advance(1500), pause, expectAt(1), advance(3600 * kSecond),
                                 expectAt(1), expectAt(1)}},
                      ClockCase{"ResumeContinuesFromTheFrozenValueSoTheDemoFallsBehindByThePause",
                                {advance(2 * kSecond), pause, advance(7 * kSecond), resume,
                                 expectAt(2'000'000), advance(3000), expectAt(2'000'003),
                                 // a second pause cuts out its own interval too
                                 pause, advance(5 * kSecond), resume, advance(kSecond),
                                 expectAt(3'000'003)}},
                      ClockCase{"SecondPauseKeepsTheFirstFrozenValue",
                                {advance(10'000), pause, advance(5'000), pause, advance(5'000),
                                 expectAt(10), resume, expectAt(10), advance(1'000), expectAt(11)}},
                      ClockCase{"ResumeWhileRunningChangesNothing",
                                {advance(10'000), resume, expectAt(10), advance(5'000), resume,
                                 resume, expectAt(15)}}),
    [](const auto& info) { return info.param.name; });

TEST(DemoClockRegistration, ASecondClockDoesNotReplaceTheRegisteredOne) {
  ASSERT_EQ(OVSystemTimeInterface::getInstance(), nullptr) << "a clock left registered";
  {
    DemoClock first;
    EXPECT_EQ(OVSystemTimeInterface::getInstance(), &first);
    {
      DemoClock second;
      EXPECT_EQ(OVSystemTimeInterface::getInstance(), &first);
    }
    EXPECT_EQ(OVSystemTimeInterface::getInstance(), &first)
        << "destroying the unregistered clock removed the registration";
    first.pause();
    EXPECT_TRUE(first.isPaused());
    EXPECT_EQ(OVSystemTimeInterface::getInstance()->nowMicros(), first.nowMicros());
  }
  EXPECT_EQ(OVSystemTimeInterface::getInstance(), nullptr);
}

TEST(DemoClockRegistration, StartsFromTheSystemClock) {
  DemoClock clock;
  const int64_t system = DemoClock::systemMicros();
  EXPECT_LE(std::abs(clock.nowMicros() - system), 5'000'000);
}

}  // namespace
