#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "CapturedLogLines.h"
#include "PeriodicTask.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: only a broken task ever comes near it.
constexpr auto kPatience = 10s;

// Counts callback runs and lets the test wait for a number of them.
class RunCounter {
 public:
  void record() {
    std::lock_guard lock(mutex_);
    ++runs_;
    threads_.insert(std::this_thread::get_id());
    changed_.notify_all();
  }
  bool waitFor(int runs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return runs_ >= runs; });
  }
  int runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  size_t threadCount() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int runs_ = 0;
  std::set<std::thread::id> threads_;
};

TEST(PeriodicTask, PausesFromTheEndOfOneRunToTheStartOfTheNext) {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> runs;
  RunCounter counter;
  PeriodicTask task(
      [&] {
        Clock::time_point begin = Clock::now();
        std::this_thread::sleep_for(60ms);
        {
          std::lock_guard lock(mutex);
          runs.emplace_back(begin, Clock::now());
        }
        counter.record();
      },
      100, "pause");
  task.start();
  ASSERT_TRUE(counter.waitFor(3));
  task.stop();

  std::lock_guard lock(mutex);
  for (size_t i = 1; i < runs.size(); ++i) {
    EXPECT_GE(runs[i].first - runs[i - 1].second, 100ms) << "run " << i;
    EXPECT_GE(runs[i].first - runs[i - 1].first, 160ms) << "run " << i;
  }
}

TEST(PeriodicTask, StopEndsALongPauseAtOnce) {
  // The largest interval also checks that the deadline saturates instead of wrapping.
  for (int64_t interval : {int64_t{3'600'000}, std::numeric_limits<int64_t>::max()}) {
    RunCounter counter;
    PeriodicTask task([&] { counter.record(); }, interval, "long pause");
    task.start();
    ASSERT_TRUE(counter.waitFor(1));
    std::this_thread::sleep_for(20ms);
    Clock::time_point before = Clock::now();
    task.stop();
    EXPECT_LT(Clock::now() - before, 5s) << interval;
    EXPECT_EQ(counter.runs(), 1) << interval;
    EXPECT_FALSE(task.isRunning());
  }
}

TEST(PeriodicTask, IntervalZeroRunsBackToBack) {
  RunCounter counter;
  PeriodicTask task([&] { counter.record(); }, 0, "busy");
  task.start();
  EXPECT_TRUE(counter.waitFor(50));
  task.stop();
}

TEST(PeriodicTask, AFailingRunIsLoggedAndTheTaskGoesOn) {
  mx::test::CapturedLogLines log;
  RunCounter counter;
  PeriodicTask task(
      [&] {
        counter.record();
        int run = counter.runs();
        if (run == 1) throw std::runtime_error("disk full");
        if (run == 2) throw 42;
      },
      1, "history purge");
  task.start();
  ASSERT_TRUE(counter.waitFor(4));
  task.stop();

  const std::vector<std::string> lines = log.messages();
  ASSERT_EQ(lines.size(), 2u);
  const nlohmann::json standard = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(standard["message"], "PeriodicTask: tick error");
  EXPECT_EQ(standard["error_message"], "disk full");
  EXPECT_EQ(standard["metadata"], (nlohmann::json{{"task", "history purge"}}));
  EXPECT_EQ(standard["fn"].get<std::string>().rfind("PeriodicTask::runLoop@", 0), 0u)
      << standard["fn"];
  const nlohmann::json unknown = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(unknown["message"], "PeriodicTask: tick error (unknown exception)");
  EXPECT_FALSE(unknown.contains("error_message"));
  EXPECT_EQ(unknown["metadata"], (nlohmann::json{{"task", "history purge"}}));
}

TEST(PeriodicTask, StartsOneThreadAndRestartsAfterStop) {
  RunCounter counter;
  PeriodicTask task([&] { counter.record(); }, 0, "twice");
  task.stop();  // stopping a stopped task does nothing
  task.start();
  task.start();
  ASSERT_TRUE(counter.waitFor(200));
  EXPECT_EQ(counter.threadCount(), 1u);
  task.stop();
  task.stop();
  EXPECT_FALSE(task.isRunning());

  int before = counter.runs();
  task.start();
  EXPECT_TRUE(task.isRunning());
  EXPECT_TRUE(counter.waitFor(before + 10));
  task.stop();
}

// A task whose first worker thread cannot be created.
class StarvedTask : public PeriodicTask {
 public:
  using PeriodicTask::PeriodicTask;
  int launches = 0;

 protected:
  std::thread launchWorker(std::function<void()> body) override {
    if (++launches == 1)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return PeriodicTask::launchWorker(std::move(body));
  }
};

TEST(PeriodicTask, AFailedThreadStartLeavesTheTaskStartable) {
  RunCounter counter;
  StarvedTask task([&] { counter.record(); }, 1, "starved");
  try {
    task.start();
    FAIL() << "start succeeded without a thread";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
  }
  EXPECT_FALSE(task.isRunning());
  task.start();
  EXPECT_TRUE(counter.waitFor(2));
  task.stop();
}

TEST(PeriodicTask, StopFromInsideTheCallbackIsRefusedAndEndsTheTask) {
  RunCounter counter;
  std::error_code refusal;
  PeriodicTask* self = nullptr;
  PeriodicTask task(
      [&] {
        try {
          if (counter.runs() == 0) self->stop();
        } catch (const std::system_error& e) {
          refusal = e.code();
        }
        counter.record();
      },
      1, "self stop");
  self = &task;
  task.start();
  ASSERT_TRUE(counter.waitFor(1));
  for (auto until = Clock::now() + kPatience; task.isRunning() && Clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(task.isRunning());
  EXPECT_EQ(refusal, std::errc::resource_deadlock_would_occur);

  // The ended thread is collected and a new one runs.
  task.start();
  EXPECT_TRUE(counter.waitFor(3));
  task.stop();
}

// A task whose worker waits to be let go before it runs anything of its own.
class HeldTask : public PeriodicTask {
 public:
  using PeriodicTask::PeriodicTask;
  ~HeldTask() override {
    release();
    stop();
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    wake_.notify_all();
  }

 protected:
  std::thread launchWorker(std::function<void()> body) override {
    return PeriodicTask::launchWorker([this, body = std::move(body)] {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return released_; });
      }
      body();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;
};

std::multiset<std::string> threadNamesOfThisProcess() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

TEST(PeriodicTask, TheWorkerCarriesTheTaskNameOnceStartReturns) {
  RunCounter counter;
  HeldTask task([&] { counter.record(); }, 1, "a-rather-long-task-name");
  task.start();
  // The kernel keeps 15 bytes of a thread name.
  EXPECT_EQ(threadNamesOfThisProcess().count("a-rather-long-t"), 1u);
  task.release();
  EXPECT_TRUE(counter.waitFor(1));
  task.stop();
  EXPECT_EQ(threadNamesOfThisProcess().count("a-rather-long-t"), 0u);
}

}  // namespace
