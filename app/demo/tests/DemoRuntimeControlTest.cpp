#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "DemoRuntime.h"
#include "DemoRuntimeTestAccess.h"
#include "DemoSceneFixtures.h"
#include "ResponderApp.h"

namespace {

using demotest::shippedScene;
using Json = nlohmann::json;
using namespace mx::demo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kControlOfflineIndex = 14;

// A runtime over the shipped venue whose demo clock runs on a hand-driven monotonic clock.
class DemoRuntimeControlTest : public ::testing::Test {
 public:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("demo-control-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    runtime = std::make_unique<DemoRuntime>(
        shippedScene(), root,
        DemoRuntimeClocks{[this] { return monotonic.load(); }, [] { return kWallStart; }});
    access = std::make_unique<DemoRuntimeTestAccess>(*runtime);
  }
  void TearDown() override {
    runtime.reset();
    fs::remove_all(root);
  }
  void advanceMs(int64_t ms) { monotonic += ms * 1'000'000; }
  int64_t demoNow() { return access->clock().nowMicros(); }
  // Waits (real time) until no reset runs; the last status.
  Json settle() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    Json status = runtime->statusJson();
    while (status.at("state") == "resetting" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
      status = runtime->statusJson();
    }
    return status;
  }

  static constexpr int64_t kWallStart = 1'700'000'000'000'000;
  fs::path root;
  std::atomic<int64_t> monotonic{5'000'000'000};
  std::unique_ptr<DemoRuntime> runtime;
  std::unique_ptr<DemoRuntimeTestAccess> access;
};

TEST_F(DemoRuntimeControlTest, BeforeTheFleetStartsTheStatusIsStarting) {
  const Json status = runtime->statusJson();
  EXPECT_EQ(status.at("state"), "starting");
  EXPECT_EQ(status.at("connectedCount"), 0);
  EXPECT_EQ(status.at("responderCount"), 15);
  EXPECT_EQ(status.at("sceneId"), "venue");
  EXPECT_EQ(status.at("paused"), false);
  EXPECT_EQ(status.at("seeded"), false);
  EXPECT_EQ(status.at("resetAvailable"), true);
  EXPECT_FALSE(status.contains("failureMessage"));
}

// Each case drives the started runtime and then checks its status and whether demo time
// stands still.
struct ControlCase {
  const char* name;
  std::function<void(DemoRuntimeControlTest& test, DemoRuntime& runtime)> steps;
  const char* state;
  bool paused;
  bool clockFrozen;
};

class DemoRuntimeControlTable : public DemoRuntimeControlTest,
                                public ::testing::WithParamInterface<ControlCase> {};

TEST_P(DemoRuntimeControlTable, EndsInItsStateWithTheClockAsExpected) {
  runtime->startFleet();
  ASSERT_EQ(runtime->statusJson().at("state"), "running");
  GetParam().steps(*this, *runtime);
  const Json status = settle();
  EXPECT_EQ(status.at("state"), GetParam().state);
  EXPECT_EQ(status.at("paused"), GetParam().paused);
  EXPECT_EQ(status.at("responderCount"), 15);
  EXPECT_EQ(status.at("connectedCount"), 14) << "the scene's offline device";
  EXPECT_EQ(access->responderCount(), 15u);
  EXPECT_EQ(access->threadCount(), 15u);
  EXPECT_TRUE(access->hub().isLinkOffline(access->deviceLinks()[kControlOfflineIndex]));
  const int64_t before = demoNow();
  advanceMs(250);
  EXPECT_EQ(demoNow() == before, GetParam().clockFrozen);
}

// The demo time when the first pause came, to compare after a second one.
int64_t frozenAt = 0;

INSTANTIATE_TEST_SUITE_P(
    Cases, DemoRuntimeControlTable,
    ::testing::Values(
        ControlCase{"Pause", [](DemoRuntimeControlTest&, DemoRuntime& r) { r.pause(); }, "paused",
                    true, true},
        ControlCase{"DoublePauseFreezesOnce",
                    [](DemoRuntimeControlTest& t, DemoRuntime& r) {
                      r.pause();
                      frozenAt = t.demoNow();
                      t.advanceMs(100);
                      r.pause();
                      t.advanceMs(100);
                      EXPECT_EQ(t.demoNow(), frozenAt);
                      r.resume();
                      t.advanceMs(100);
                      EXPECT_EQ(t.demoNow(), frozenAt + 100'000) << "one frozen interval";
                    },
                    "running", false, false},
        ControlCase{"ResumeWithoutPauseChangesNothing",
                    [](DemoRuntimeControlTest&, DemoRuntime& r) { r.resume(); }, "running", false,
                    false},
        ControlCase{"ResetWhileRunningEndsRunning",
                    [](DemoRuntimeControlTest&, DemoRuntime& r) { EXPECT_TRUE(r.reset()); },
                    "running", false, false},
        ControlCase{"ResetWhilePausedEndsPausedAndFrozen",
                    [](DemoRuntimeControlTest&, DemoRuntime& r) {
                      r.pause();
                      EXPECT_TRUE(r.reset());
                    },
                    "paused", true, true},
        ControlCase{"TwoResetsInARow",
                    [](DemoRuntimeControlTest& t, DemoRuntime& r) {
                      EXPECT_TRUE(r.reset());
                      t.settle();
                      EXPECT_TRUE(r.reset());
                    },
                    "running", false, false},
        ControlCase{"ResumeAfterResetWhilePaused",
                    [](DemoRuntimeControlTest& t, DemoRuntime& r) {
                      r.pause();
                      EXPECT_TRUE(r.reset());
                      t.settle();
                      r.resume();
                    },
                    "running", false, false}),
    [](const ::testing::TestParamInfo<ControlCase>& info) { return info.param.name; });

TEST_F(DemoRuntimeControlTest, AResetRunsItsStepsAndIsRefusedWhileOneRuns) {
  runtime->startFleet();
  ResponderApp* oldDevice = access->responder(0);
  std::mutex lock;
  std::condition_variable changed;
  bool inCallback = false;
  bool release = false;
  std::vector<std::string> steps;
  runtime->setResetCallback([&] {
    std::unique_lock guard(lock);
    steps.push_back("reseed with " + std::to_string(access->responderCount()) + " devices");
    inCallback = true;
    changed.notify_all();
    changed.wait(guard, [&] { return release; });
  });
  runtime->setNetworkRediscovery([&] {
    std::lock_guard guard(lock);
    steps.push_back("rediscover");
  });
  ASSERT_TRUE(runtime->reset());
  {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return inCallback; });
  }
  EXPECT_FALSE(runtime->reset());
  const Json during = runtime->statusJson();
  EXPECT_EQ(during.at("state"), "resetting");
  EXPECT_EQ(during.at("resetAvailable"), false);
  EXPECT_EQ(during.at("connectedCount"), 0) << "the old fleet is gone";
  EXPECT_EQ(during.at("paused"), true);
  {
    std::lock_guard guard(lock);
    release = true;
  }
  changed.notify_all();
  const Json after = settle();
  EXPECT_EQ(after.at("state"), "running");
  EXPECT_EQ(after.at("resetAvailable"), true);
  EXPECT_EQ(steps, (std::vector<std::string>{"reseed with 0 devices", "rediscover"}));
  EXPECT_EQ(access->responderCount(), 15u);
  (void)oldDevice;
}

TEST_F(DemoRuntimeControlTest, AFailingReseedEndsFailedAndPaused) {
  runtime->startFleet();
  runtime->setResetCallback(
      [] { throw std::runtime_error("Demo reset did not create a simulation epoch"); });
  ASSERT_TRUE(runtime->reset());
  Json status = settle();
  EXPECT_EQ(status.at("state"), "failed");
  EXPECT_EQ(status.at("paused"), true);
  EXPECT_EQ(status.at("failureMessage"), "Demo reset did not create a simulation epoch");
  EXPECT_EQ(status.at("resetAvailable"), true);
  // Resuming thaws the clock but keeps the failure; a good reset brings the runtime back.
  runtime->resume();
  EXPECT_EQ(runtime->statusJson().at("state"), "failed");
  runtime->setResetCallback(nullptr);
  ASSERT_TRUE(runtime->reset());
  status = settle();
  EXPECT_EQ(status.at("state"), "running");
  EXPECT_EQ(status.at("failureMessage"), "Demo reset did not create a simulation epoch")
      << "kept as the last failure";
  EXPECT_EQ(access->threadCount(), 15u);
}

TEST_F(DemoRuntimeControlTest, StopActsOnceRefusesResetsAndOpensTheGate) {
  runtime->startFleet();
  runtime->pause();
  std::atomic<bool> passed{false};
  std::thread tick([&] {
    runtime->waitWhilePaused();
    passed = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(passed.load());
  const auto stopAt = std::chrono::steady_clock::now();
  runtime->stop();
  tick.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 2s);
  EXPECT_EQ(access->responderCount(), 0u);
  EXPECT_FALSE(runtime->reset());
  runtime->pause();
  runtime->stop();  // acts no more: the gate stays open although paused again
  const auto before = std::chrono::steady_clock::now();
  runtime->waitWhilePaused();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
}

// The best of three tries, so that a loaded machine's scheduling does not count.
TEST_F(DemoRuntimeControlTest, TheGateOpensSoonAfterAResume) {
  std::chrono::nanoseconds fastest = std::chrono::hours(1);
  for (int attempt = 0; attempt < 3; ++attempt) {
    runtime->pause();
    std::atomic<int64_t> returnedAt{0};
    std::thread tick([&] {
      runtime->waitWhilePaused();
      returnedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(returnedAt.load(), 0) << "passed the gate while paused";
    const int64_t resumedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    runtime->resume();
    tick.join();
    fastest = std::min(fastest, std::chrono::nanoseconds(returnedAt.load() - resumedAt));
  }
  EXPECT_LT(fastest, 500ms);
  EXPECT_EQ(runtime->statusJson().at("state"), "running") << "no fleet yet, but resumed";
}

// Resets replace the fleet while other threads read the status and send Tolvex requests to
// random devices; the sanitizers watch.
TEST_F(DemoRuntimeControlTest, ResetsRaceStatusAndTolvexRequests) {
  runtime->startFleet();
  installDemoTolvexRouter(*runtime, root);
  std::atomic<bool> done{false};
  std::atomic<int> successes{0};
  std::thread status([&] {
    while (!done) {
      const Json s = runtime->statusJson();
      EXPECT_EQ(s.at("responderCount"), 15);
    }
  });
  std::thread requests([&] {
    Client client;
    std::mt19937 random(82);
    std::uniform_int_distribution<int> device(10, 24);
    while (!done) {
      client.get(
          "http://10.42.0." + std::to_string(device(random)) + "/index.json",
          [&](tolvex::HttpResult result, const std::string&) {
            if (result == tolvex::HttpResult::Success) ++successes;
          },
          "");
      client.dispatchCompletions();
    }
  });
  for (int i = 0; i < 200; ++i) {
    while (!runtime->reset()) std::this_thread::sleep_for(1ms);
    if (i % 2 == 0) runtime->pause();
    if (i % 3 == 0) runtime->resume();
  }
  settle();
  done = true;
  status.join();
  requests.join();
  uninstallDemoTolvexRouter();
  runtime->resume();
  const Json final = runtime->statusJson();
  EXPECT_EQ(final.at("state"), "running");
  EXPECT_EQ(final.at("connectedCount"), 14);
  EXPECT_GT(successes.load(), 0);
}

}  // namespace
