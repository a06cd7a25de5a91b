#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "LogRateLimiter.h"

namespace {

constexpr int64_t kLimiterSecond = 1'000'000'000;

// What a log site does with the limiter: the records it writes and the held-back counts
// they carry.
struct Site {
  explicit Site(int64_t interval, uint32_t burst = 1)
      : limiter(interval, burst, [this] { return now; }) {}
  void offer(int times = 1) {
    for (int i = 0; i < times; ++i)
      if (const auto heldBack = limiter.admit()) written.push_back(*heldBack);
  }
  int64_t now = 1000 * kLimiterSecond;
  LogRateLimiter limiter;
  std::vector<uint64_t> written;
};

TEST(LogRateLimiter, OneRecordPerIntervalAndTheNextSaysHowManyWereHeldBack) {
  Site site(10 * kLimiterSecond);
  site.offer(5000);
  EXPECT_EQ(site.written, (std::vector<uint64_t>{0}));
  EXPECT_EQ(site.limiter.heldBack(), 4999u);

  site.now += 10 * kLimiterSecond - 1;
  site.offer();
  EXPECT_EQ(site.written.size(), 1u) << "still inside the first interval";
  site.now += 1;
  site.offer(3);
  EXPECT_EQ(site.written, (std::vector<uint64_t>{0, 5000}));

  // A quiet stretch: the next record carries only what was held back since the last one.
  site.now += 60 * kLimiterSecond;
  site.offer();
  EXPECT_EQ(site.written, (std::vector<uint64_t>{0, 5000, 2}));
  EXPECT_EQ(suppressedNote(0), "");
  EXPECT_EQ(suppressedNote(5000), " (5000 similar warnings suppressed)");
}

TEST(LogRateLimiter, ABurstPerIntervalForRecordsThatComeInGroups) {
  Site site(10 * kLimiterSecond, 20);
  site.offer(25);
  EXPECT_EQ(site.written, std::vector<uint64_t>(20, 0));
  site.now += 10 * kLimiterSecond;
  site.offer(21);
  ASSERT_EQ(site.written.size(), 40u);
  EXPECT_EQ(site.written[20], 5u);
  EXPECT_EQ(site.limiter.heldBack(), 1u);
}

TEST(LogRateLimiter, ThreadsSharingOneLimiterWriteOneRecordAndLoseNoCount) {
  LogRateLimiter limiter(3600 * kLimiterSecond);
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (limiter.admit()) ++written;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(written.load(), 1);
  EXPECT_EQ(limiter.heldBack(), 3999u);
}

}  // namespace
