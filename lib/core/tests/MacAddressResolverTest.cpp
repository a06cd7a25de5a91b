#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "CapturedLogLines.h"
#include "MacAddressResolver.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kSecond = 1'000'000'000;

// A resolver on a clock the test moves, over a table of answers the test fills.
class ResolverFixture : public ::testing::Test {
 protected:
  std::atomic<int64_t> clock{1000 * kSecond};
  std::mutex answersMutex;
  std::map<std::string, std::string> answers;
  std::map<std::string, int> calls;
  MacAddressResolver resolver{[this] { return clock.load(); }};

  void SetUp() override {
    resolver.setResolveFunction([this](const std::string& address) {
      std::lock_guard lock(answersMutex);
      ++calls[address];
      auto found = answers.find(address);
      return found == answers.end() ? std::nullopt : std::optional(found->second);
    });
  }
  void answer(const std::string& address, const std::string& mac) {
    std::lock_guard lock(answersMutex);
    answers[address] = mac;
  }
  void forget(const std::string& address) {
    std::lock_guard lock(answersMutex);
    answers.erase(address);
  }
  int callsFor(const std::string& address) {
    std::lock_guard lock(answersMutex);
    return calls[address];
  }
  // One lookup, then the worker's answer is in.
  std::optional<std::string> lookupSettled(const std::string& address) {
    auto first = resolver.lookup(address);
    EXPECT_TRUE(resolver.waitUntilIdle(10s));
    return first;
  }
};

TEST_F(ResolverFixture, FirstLookupQueuesAndTheAnswerIsKeptForFiveMinutes) {
  answer("192.168.1.20", "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(lookupSettled("192.168.1.20"), std::nullopt);
  EXPECT_EQ(lookupSettled("192.168.1.20"), "0A:1B:2C:3D:4E:5F");
  clock += 299 * kSecond;
  EXPECT_EQ(lookupSettled("192.168.1.20"), "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(callsFor("192.168.1.20"), 1);

  // Due again: the old answer is served while the refresh runs; a miss then removes it.
  clock += 1 * kSecond;
  forget("192.168.1.20");
  EXPECT_EQ(lookupSettled("192.168.1.20"), "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(callsFor("192.168.1.20"), 2);
  EXPECT_EQ(lookupSettled("192.168.1.20"), std::nullopt);
}

TEST_F(ResolverFixture, MissIsNotRetriedForThirtySeconds) {
  EXPECT_EQ(lookupSettled("10.0.0.9"), std::nullopt);
  answer("10.0.0.9", "00:00:5E:00:53:01");
  clock += 29 * kSecond;
  EXPECT_EQ(lookupSettled("10.0.0.9"), std::nullopt);
  EXPECT_EQ(callsFor("10.0.0.9"), 1);
  clock += 1 * kSecond;
  EXPECT_EQ(lookupSettled("10.0.0.9"), std::nullopt);
  EXPECT_EQ(lookupSettled("10.0.0.9"), "00:00:5E:00:53:01");
  EXPECT_EQ(callsFor("10.0.0.9"), 2);
}

TEST_F(ResolverFixture, TextsThatAreNotDottedAddressesAreNeverResolved) {
  for (const char* bad : {"192.168.1", "192.168.1.256", "host.local", "", "1.2.3.4 "}) {
    EXPECT_EQ(lookupSettled(bad), std::nullopt) << bad;
    EXPECT_EQ(callsFor(bad), 0) << bad;
  }
}

TEST_F(ResolverFixture, AnswerInFlightDuringClearIsDropped) {
  std::mutex gateMutex;
  std::condition_variable gate;
  bool entered = false;
  bool released = false;
  resolver.setResolveFunction([&](const std::string&) -> std::optional<std::string> {
    std::unique_lock lock(gateMutex);
    entered = true;
    gate.notify_all();
    gate.wait(lock, [&] { return released; });
    return "AA:BB:CC:DD:EE:FF";
  });
  EXPECT_EQ(resolver.lookup("10.1.1.1"), std::nullopt);
  {
    std::unique_lock lock(gateMutex);
    gate.wait(lock, [&] { return entered; });
  }
  resolver.clear();
  {
    std::lock_guard lock(gateMutex);
    released = true;
  }
  gate.notify_all();
  ASSERT_TRUE(resolver.waitUntilIdle(10s));
  // The late answer did not land; the next lookup asks again.
  EXPECT_EQ(lookupSettled("10.1.1.1"), std::nullopt);
  EXPECT_EQ(resolver.lookup("10.1.1.1"), "AA:BB:CC:DD:EE:FF");
}

TEST_F(ResolverFixture, NewResolveFunctionForgetsEverything) {
  answer("10.2.2.2", "11:22:33:44:55:66");
  lookupSettled("10.2.2.2");
  ASSERT_EQ(resolver.lookup("10.2.2.2"), "11:22:33:44:55:66");
  resolver.setResolveFunction([](const std::string&) { return std::optional<std::string>(); });
  EXPECT_EQ(lookupSettled("10.2.2.2"), std::nullopt);
  EXPECT_EQ(resolver.lookup("10.2.2.2"), std::nullopt);
}

TEST_F(ResolverFixture, AfterStopOnlyTheCacheAnswers) {
  answer("10.3.3.3", "12:34:56:78:9A:BC");
  answer("10.3.3.4", "12:34:56:78:9A:BD");
  lookupSettled("10.3.3.3");
  resolver.stop();
  clock += 1000 * kSecond;
  EXPECT_EQ(resolver.lookup("10.3.3.3"), "12:34:56:78:9A:BC");
  EXPECT_EQ(resolver.lookup("10.3.3.4"), std::nullopt);
  EXPECT_TRUE(resolver.waitUntilIdle(1s));
  EXPECT_EQ(callsFor("10.3.3.3"), 1);
  EXPECT_EQ(callsFor("10.3.3.4"), 0);
  resolver.stop();  // a second stop is harmless
}

TEST_F(ResolverFixture, ResolveStepThatThrowsIsAMiss) {
  std::atomic<int> thrown = 0;
  resolver.setResolveFunction([&](const std::string& address) -> std::optional<std::string> {
    if (address == "10.4.4.4") {
      if (thrown++ == 0) throw std::runtime_error("no route");
      throw 7;  // not even an exception class
    }
    return "02:00:00:00:00:05";
  });
  EXPECT_EQ(lookupSettled("10.4.4.4"), std::nullopt);
  EXPECT_EQ(resolver.lookup("10.4.4.4"), std::nullopt);
  EXPECT_EQ(thrown, 1);  // cached as a miss: not asked again within 30 s
  clock += 30 * kSecond;
  EXPECT_EQ(lookupSettled("10.4.4.4"), std::nullopt);
  EXPECT_EQ(thrown, 2);
  // The worker lives on for the other addresses.
  EXPECT_EQ(lookupSettled("10.4.4.5"), std::nullopt);
  EXPECT_EQ(resolver.lookup("10.4.4.5"), "02:00:00:00:00:05");
}

TEST(MacAddressResolverWorker, AddressStaysDueWhenTheWorkerCannotStart) {
  mx::test::CapturedLogLines capture;
  int starts = 0;
  MacAddressResolver resolver({}, [&](std::function<void()> loop) {
    if (starts++ == 0)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(loop));
  });
  resolver.setResolveFunction(
      [](const std::string&) { return std::optional<std::string>("02:00:00:00:00:01"); });
  EXPECT_EQ(resolver.lookup("10.5.5.5"), std::nullopt);
  EXPECT_TRUE(resolver.waitUntilIdle(0s));  // nothing left queued without a worker
  const std::vector<std::string> lines = capture.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("MAC resolver worker could not be started: ")) << lines[0];

  EXPECT_EQ(resolver.lookup("10.5.5.5"), std::nullopt);
  ASSERT_TRUE(resolver.waitUntilIdle(10s));
  EXPECT_EQ(resolver.lookup("10.5.5.5"), "02:00:00:00:00:01");
  EXPECT_EQ(starts, 2);
}

TEST(MacAddressResolverInstance, StopsWithoutEverStarting) {
  MacAddressResolver resolver;
  resolver.stop();
  EXPECT_EQ(resolver.lookup("10.0.0.1"), std::nullopt);
}

}  // namespace
