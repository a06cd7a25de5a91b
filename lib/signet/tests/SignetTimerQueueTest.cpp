#include <gtest/gtest.h>

#include <string>

#include "SignetTimerQueue.h"

namespace signet {
namespace {

TEST(SignetTimerQueue, RunsWhatIsDueInTheOrderScheduled) {
  int64_t now = 1000;
  SignetTimerQueue queue([&] { return now; });
  std::string ran;
  EXPECT_EQ(queue.scheduleAt(1500, [&] { ran += "a"; }), 1u);
  EXPECT_EQ(queue.schedule(200, [&] { ran += "b"; }), 2u);  // due at 1200
  EXPECT_EQ(queue.scheduleAt(900, [&] { ran += "c"; }), 3u);
  EXPECT_EQ(queue.scheduleAt(100, {}), 0u);
  EXPECT_EQ(queue.pendingCount(), 3u);

  EXPECT_EQ(queue.runDueSignetTimers(), 1u);
  EXPECT_EQ(ran, "c");
  now = 1500;
  EXPECT_EQ(queue.runDueSignetTimers(), 2u);
  EXPECT_EQ(ran, "cab");  // insertion order, not due order
  EXPECT_EQ(queue.runDueSignetTimers(), 0u);
  EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(SignetTimerQueue, CallbacksMayScheduleMoreForALaterRun) {
  int64_t now = 0;
  SignetTimerQueue queue([&] { return now; });
  int runs = 0;
  std::function<void()> again = [&] {
    ++runs;
    if (runs < 3) queue.schedule(0, again);
  };
  queue.schedule(0, again);
  EXPECT_EQ(queue.runDueSignetTimers(), 1u);
  EXPECT_EQ(queue.runDueSignetTimers(), 1u);
  EXPECT_EQ(queue.runDueSignetTimers(), 1u);
  EXPECT_EQ(queue.runDueSignetTimers(), 0u);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(queue.schedule(5, [] {}), 4u);
}

}  // namespace
}  // namespace signet
