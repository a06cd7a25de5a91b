// The tick thread over a record of fakes: pass spacing, link refreshes, errors, stopping,
// and the interval the factory reads.

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "CapturedLogLines.h"
#include "MarlixRuntimeServices.h"
#include "OVConfig.h"
#include "OneCpu.h"
#include "RuntimeFakes.h"
#include "RuntimeTickThread.h"
#include "StoreTestSupport.h"
#include "StructuredLogRecords.h"

namespace {

using namespace mx::test;
using namespace mx::runtime;
using std::chrono::milliseconds;

// A generation whose tick thread runs on a clock of its own: each pass's hook takes `passMs`
// and every wait ends at once at its deadline; after `passes` passes the loop is stopped.
struct FakeTimeTicks {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<MarlixRuntimeServices> services = std::make_shared<MarlixRuntimeServices>();
  std::shared_ptr<RecordingDeviceController> devices =
      std::make_shared<RecordingDeviceController>(journal);
  TickClock::time_point now{};
  std::vector<TickClock::time_point> passStarts;
  std::vector<TickClock::time_point> refreshes;
  int passMs = 4;
  int passes = 1;
  std::function<void(int pass)> hook;

  int64_t at(TickClock::time_point t) const {
    return std::chrono::duration_cast<milliseconds>(t - TickClock::time_point{}).count();
  }

  void run(int intervalMs) {
    auto links = std::make_unique<RecordingLinkManager>(journal);
    links->onUpdate = [this] { refreshes.push_back(now); };
    services->networkLinkManager = std::move(links);
    services->tickRunning = true;
    TickThreadStart start;
    start.services = services;
    start.deviceController = devices;
    start.intervalMs = intervalMs;
    start.onControllerTick = [this] {
      passStarts.push_back(now);
      now += milliseconds(passMs);
      if (hook) hook(static_cast<int>(passStarts.size()));
    };
    start.now = [this] { return now; };
    start.waitUntil = [this](MarlixRuntimeServices& s, TickClock::time_point deadline) {
      now = deadline;
      if (static_cast<int>(passStarts.size()) >= passes) s.tickRunning = false;
    };
    startTickThread(*services, std::move(start));
    services->tickThread.join();
  }
};

TEST(RuntimeTickThread, PassesFollowTheIntervalAfterEachPassAndLinksRefreshOnceASecond) {
  FakeTimeTicks ticks;
  ticks.passes = 300;
  ticks.run(10);
  ASSERT_EQ(ticks.passStarts.size(), 300u);
  for (size_t i = 1; i < ticks.passStarts.size(); ++i)
    ASSERT_EQ(ticks.at(ticks.passStarts[i]) - ticks.at(ticks.passStarts[i - 1]), 14) << i;
  EXPECT_EQ(ticks.devices->ticks, 300);

  // The first pass refreshes; later ones once the second has passed, on the first pass after.
  ASSERT_FALSE(ticks.refreshes.empty());
  EXPECT_EQ(ticks.at(ticks.refreshes[0]), 0);
  for (size_t i = 1; i < ticks.refreshes.size(); ++i) {
    const int64_t gap = ticks.at(ticks.refreshes[i]) - ticks.at(ticks.refreshes[i - 1]);
    EXPECT_GE(gap, 1000);
    EXPECT_LT(gap, 1014);
  }
  EXPECT_EQ(ticks.refreshes.size(), 5u) << "0, 1008, 2016, 3024 and 4032 ms over 4.2 s";
}

TEST(RuntimeTickThread, ATickIntervalAboveASecondStillRefreshesOnEveryPass) {
  FakeTimeTicks ticks;
  ticks.passes = 3;
  ticks.run(1000);
  EXPECT_EQ(ticks.refreshes.size(), 3u);
}

TEST(RuntimeTickThread, EachThrowingPassLogsOneErrorAndTheThreadGoesOn) {
  CapturedLogLines log;
  FakeTimeTicks ticks;
  ticks.passes = 4;
  ticks.hook = [](int pass) {
    if (pass == 1 || pass == 3) throw std::runtime_error("socket gone");
    if (pass == 2) throw 5;
  };
  ticks.run(10);
  EXPECT_EQ(ticks.passStarts.size(), 4u);
  EXPECT_EQ(ticks.devices->ticks, 1) << "a throwing pass ends where it threw";

  std::vector<std::string> errors;
  for (const auto& record : structuredRecords(log, "Error in controller tick"))
    errors.push_back(record.value("error_message", ""));
  EXPECT_EQ(errors, (std::vector<std::string>{"socket gone", "Unknown tick loop exception",
                                              "socket gone"}));
  EXPECT_EQ(structuredRecords(log, "Tick thread started").size(), 1u);
  EXPECT_EQ(structuredRecords(log, "Tick thread stopped").size(), 1u);
}

// Real time: the stop wakes the wait, the second of interval is not waited out.
TEST(RuntimeTickThread, AStopDuringTheWaitEndsTheThreadAtOnce) {
  auto journal = std::make_shared<Journal>();
  auto services = std::make_shared<MarlixRuntimeServices>();
  auto devices = std::make_shared<RecordingDeviceController>(journal);
  Gate firstPass;
  services->tickRunning = true;
  TickThreadStart start;
  start.services = services;
  start.deviceController = devices;
  start.intervalMs = 1000;
  start.onControllerTick = [&] { firstPass.open(); };
  startTickThread(*services, std::move(start));
  ASSERT_TRUE(firstPass.wait());
  std::this_thread::sleep_for(milliseconds(20));
  const auto stopAt = std::chrono::steady_clock::now();
  services->stopTickThread();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, milliseconds(500));
  EXPECT_EQ(devices->ticks, 1);
  EXPECT_EQ(services.use_count(), 1) << "the thread let go of the record as it ended";
}

// Whoever lists the process's threads once the runtime has started (a test, a support
// engineer's ps) finds the tick thread under its name, however late it first runs. On one CPU
// the new thread has not run yet when the start returns.
TEST(RuntimeTickThread, TheThreadCarriesItsNameWhenTheStartReturns) {
  auto services = std::make_shared<MarlixRuntimeServices>();
  services->tickRunning = true;
  TickThreadStart start;
  start.services = services;
  start.intervalMs = 1000;
  {
    mx::test::ScopedOneCpu oneCpu;
    ASSERT_TRUE(oneCpu.pinned());
    startTickThread(*services, std::move(start));
    char name[16] = {};
    ASSERT_EQ(pthread_getname_np(services->tickThread.native_handle(), name, sizeof name), 0);
    EXPECT_STREQ(name, "tick");
  }
  services->stopTickThread();
}

// The gate runs before the running flag is read: the thread ends once the gate lets go,
// without running the pass the gate held.
TEST(RuntimeTickThread, ABlockingGateHoldsTheEndUntilReleased) {
  auto journal = std::make_shared<Journal>();
  auto services = std::make_shared<MarlixRuntimeServices>();
  auto devices = std::make_shared<RecordingDeviceController>(journal);
  Gate inGate, openGate;
  std::atomic<int> hooks{0};
  services->tickRunning = true;
  TickThreadStart start;
  start.services = services;
  start.deviceController = devices;
  start.intervalMs = 1;
  start.tickGate = [&] {
    inGate.open();
    openGate.wait();
  };
  start.onControllerTick = [&] { ++hooks; };
  startTickThread(*services, std::move(start));
  ASSERT_TRUE(inGate.wait());
  services->tickRunning = false;
  services->tickWake.notify_all();
  openGate.open();
  services->tickThread.join();
  EXPECT_EQ(hooks, 0);
  EXPECT_EQ(devices->ticks, 0);
}

TEST(RuntimeTickThread, TheConfiguredIntervalIsClamped) {
  struct Case {
    const char* name;
    std::optional<int> configured;
    int effective;
    bool warned;
  };
  const Case cases[] = {
      {"absent", std::nullopt, 10, false},
      {"0", 0, 10, false},
      {"-5", -5, 10, false},
      {"1", 1, 1, false},
      {"1000", 1000, 1000, false},
      {"5000", 5000, 1000, true},
  };
  store_test::TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json document = {{"server", nlohmann::json::object()}};
    if (c.configured) document["server"]["tick_interval_ms"] = *c.configured;
    const auto file = folder.path() / "config.json";
    std::ofstream(file) << document.dump();
    OVConfig config;
    std::ostringstream out;
    ASSERT_TRUE(config.loadFromFile(file.string(), out)) << out.str();

    CapturedLogLines log;
    const TickInterval interval = readTickInterval(config);
    EXPECT_EQ(interval.effectiveMs, c.effective);
    const auto clamped = structuredRecords(log, "Runtime timing config clamped");
    if (c.warned) {
      ASSERT_EQ(clamped.size(), 1u);
      EXPECT_EQ(clamped[0]["metadata"],
                (nlohmann::json{{"key", "server.tick_interval_ms"},
                                {"configuredMs", std::to_string(*c.configured)},
                                {"effectiveMs", std::to_string(c.effective)}}));
    } else {
      EXPECT_TRUE(clamped.empty());
    }
  }
}

}  // namespace
