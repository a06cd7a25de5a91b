// The tick watchdog on a scripted monotonic clock: the tests drive the passes themselves
// (the monitor thread is held suspended, which only its own passes look at).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "CapturedLogLines.h"
#include "ControllerLogRecords.h"
#include "OVConfig.h"
#include "TickWatchdog.h"

namespace {

using controller_test::eventRecords;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kWatchdogStart = 1'000'000 * kMs;

// A configuration read from a file, as the program reads it.
void loadConfig(OVConfig& config, const std::string& json) {
  const std::string path =
      ::testing::TempDir() + "mx-watchdog-" + std::to_string(::getpid()) + ".json";
  std::ofstream(path) << json;
  std::ostringstream out;
  ASSERT_TRUE(config.loadFromFile(path, out)) << out.str();
  std::remove(path.c_str());
}

class TickWatchdogTest : public ::testing::Test {
 protected:
  void configure(const std::string& json) { loadConfig(config, json); }
  // Started at kWatchdogStart, with the monitor thread's own passes held off.
  void startHeld() {
    watchdog.start();
    watchdog.suspendMonitoring();
  }
  size_t count(const std::string& event) { return eventRecords(log, event).size(); }

  std::atomic<int64_t> now{kWatchdogStart};
  OVConfig config;
  TickWatchdog watchdog{[this] { return now.load(); }, &config};
  mx::test::CapturedLogLines log;
};

TEST_F(TickWatchdogTest, ConfiguredIntervalAbsentKeepsNinetyPresentGetsTheTickLoopBounds) {
  const struct {
    const char* json;
    int64_t interval;
  } cases[] = {
      {R"({})", 90},
      {R"({"server": {"tick_interval_ms": 50}})", 50},
      {R"({"server": {"tick_interval_ms": 1000}})", 1000},
      {R"({"server": {"tick_interval_ms": 1001}})", 1000},
      {R"({"server": {"tick_interval_ms": 0}})", 10},
      {R"({"server": {"tick_interval_ms": -5}})", 10},
      {R"({"server": {"tick_interval_ms": 12.5}})", 90},
      {R"({"server": {"tick_interval_ms": "50"}})", 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    OVConfig own;
    loadConfig(own, c.json);
    EXPECT_EQ(TickWatchdog::configuredTickIntervalMs(own), c.interval);
  }
}

TEST(TickWatchdogConfigRead, DescendsObjectMembersAndTakesOnlyIntegers) {
  const nlohmann::json tree = nlohmann::json::parse(R"({
    "server": {"tick_interval_ms": 50, "nested": {"deep": {"value": -7}}, "list": [1, 2],
               "float": 12.5, "text": "50", "flag": true, "none": null, "object": {},
               "huge": 4294967306, "low": -4294967306},
    "top": 3, "": {"": 11}
  })");
  const struct {
    const char* key;
    int32_t expected;
  } cases[] = {
      {"server.tick_interval_ms", 50},
      {"server.nested.deep.value", -7},
      {"top", 3},
      {"server.missing", 90},
      {"missing.tick_interval_ms", 90},
      {"top.below", 90},      // a number on the way
      {"server.list.0", 90},  // an array on the way
      {"server.tick_interval_ms.x", 90},
      {"server.float", 90},
      {"server.text", 90},
      {"server.flag", 90},
      {"server.none", 90},
      {"server.list", 90},
      {"server.object", 90},
      {"", 90},                    // the root, an object
      {".", 11},                   // two empty member names
      {"server.huge", INT32_MAX},  // clamped, never cut to its low bits
      {"server.low", INT32_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(TickWatchdog::readConfigInt(tree, c.key, 90), c.expected);
  }
  EXPECT_EQ(TickWatchdog::readConfigInt(nlohmann::json(42), "", 90), 42);
  EXPECT_EQ(TickWatchdog::readConfigInt(nlohmann::json(42u), "", 90), 42);

  OVConfig config;
  loadConfig(config, R"({"server": {"tick_interval_ms": 70}})");
  EXPECT_EQ(TickWatchdog::readConfigInt("server.tick_interval_ms", 90, config), 70);
}

TEST_F(TickWatchdogTest, NothingBeforeTheFirstStartAndTheGapCountsFromStart) {
  watchdog.recordTick(kWatchdogStart);
  watchdog.checkTicks(kWatchdogStart + 10'000 * kMs);
  watchdog.logStatisticsIfDue(kWatchdogStart + 120'000 * kMs);
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(watchdog.statistics().tickCount, 0);

  startHeld();
  watchdog.checkTicks(kWatchdogStart + 180 * kMs);
  EXPECT_EQ(count("controller.watchdog.tick_delayed"), 0u);
  watchdog.checkTicks(kWatchdogStart + 181 * kMs);
  const auto delayed = eventRecords(log, "controller.watchdog.tick_delayed");
  ASSERT_EQ(delayed.size(), 1u);
  EXPECT_EQ(delayed[0].severity, OVLogging::Severity::warning);
  EXPECT_EQ(delayed[0].keys(), (std::vector<std::string>{"expectedMs", "actualMs"}));
  EXPECT_EQ(delayed[0].field("expectedMs"), "90");
  EXPECT_EQ(delayed[0].field("actualMs"), "181");
}

TEST_F(TickWatchdogTest, LimitIsTwiceTheIntervalAndEachLatePassWarnsUntilOneRecovery) {
  configure(R"({"server": {"tick_interval_ms": 50}})");
  startHeld();
  watchdog.checkTicks(kWatchdogStart + 100 * kMs);
  EXPECT_EQ(count("controller.watchdog.tick_delayed"), 0u);
  EXPECT_EQ(count("controller.watchdog.tick_recovered"), 0u);
  for (int pass = 0; pass < 3; ++pass)
    watchdog.checkTicks(kWatchdogStart + (101 + pass * 500) * kMs);
  const auto delayed = eventRecords(log, "controller.watchdog.tick_delayed");
  ASSERT_EQ(delayed.size(), 3u);
  EXPECT_EQ(delayed[0].field("expectedMs"), "50");
  EXPECT_EQ(delayed[0].field("actualMs"), "101");
  EXPECT_EQ(delayed[2].field("actualMs"), "1101");
  EXPECT_EQ(watchdog.consecutiveDelays(), 3);

  now = kWatchdogStart + 2000 * kMs;
  watchdog.recordTick(now - 2 * kMs);
  watchdog.checkTicks(kWatchdogStart + 2010 * kMs);
  watchdog.checkTicks(kWatchdogStart + 2020 * kMs);
  const auto recovered = eventRecords(log, "controller.watchdog.tick_recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].severity, OVLogging::Severity::info);
  EXPECT_EQ(recovered[0].field("cycles"), "3");
  EXPECT_EQ(watchdog.consecutiveDelays(), 0);
}

// A configured 0 or negative interval used to make every pass late while the tick loop
// itself waited 10 ms between ticks; it now gets the loop's 10 ms and a 20 ms limit.
TEST_F(TickWatchdogTest, ZeroOrNegativeIntervalTakesTheTickLoopsTenMilliseconds) {
  for (const char* json :
       {R"({"server": {"tick_interval_ms": 0}})", R"({"server": {"tick_interval_ms": -3}})"}) {
    SCOPED_TRACE(json);
    OVConfig own;
    loadConfig(own, json);
    now = kWatchdogStart;
    TickWatchdog mended([this] { return now.load(); }, &own);
    mended.start();
    mended.suspendMonitoring();
    log.take();
    mended.checkTicks(kWatchdogStart + 1 * kMs);
    mended.checkTicks(kWatchdogStart + 20 * kMs);
    EXPECT_EQ(count("controller.watchdog.tick_delayed"), 0u);
    mended.checkTicks(kWatchdogStart + 21 * kMs);
    const auto delayed = eventRecords(log, "controller.watchdog.tick_delayed");
    ASSERT_EQ(delayed.size(), 1u);
    EXPECT_EQ(delayed[0].field("expectedMs"), "10");
    mended.stop();
  }
}

TEST_F(TickWatchdogTest, StatisticsWindowEveryMinuteInTruncatedMilliseconds) {
  startHeld();
  // An empty window: only the interval and the count.
  watchdog.logStatisticsIfDue(kWatchdogStart + 60'000 * kMs - 1);
  EXPECT_EQ(count("controller.watchdog.stats"), 0u);
  watchdog.logStatisticsIfDue(kWatchdogStart + 60'000 * kMs);
  auto stats = eventRecords(log, "controller.watchdog.stats");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].severity, OVLogging::Severity::debug);
  EXPECT_EQ(stats[0].keys(), (std::vector<std::string>{"intervalS", "ticks"}));
  EXPECT_EQ(stats[0].field("intervalS"), "60");
  EXPECT_EQ(stats[0].field("ticks"), "0");

  // The next window starts at that record: 1500 us and 2600 us ticks.
  now = kWatchdogStart + 61'000 * kMs;
  watchdog.recordTick(now - 1'500'000);
  watchdog.recordTick(now - 2'600'000);
  EXPECT_EQ(watchdog.statistics().tickCount, 2);
  watchdog.logStatisticsIfDue(kWatchdogStart + 119'999 * kMs);
  EXPECT_EQ(count("controller.watchdog.stats"), 1u);
  watchdog.logStatisticsIfDue(kWatchdogStart + 120'000 * kMs);
  stats = eventRecords(log, "controller.watchdog.stats");
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[1].keys(),
            (std::vector<std::string>{"intervalS", "minMs", "maxMs", "avgMs", "ticks"}));
  EXPECT_EQ(stats[1].field("minMs"), "1");
  EXPECT_EQ(stats[1].field("maxMs"), "2");
  EXPECT_EQ(stats[1].field("avgMs"), "2");
  EXPECT_EQ(stats[1].field("ticks"), "2");
  EXPECT_EQ(watchdog.statistics().tickCount, 0);
}

TEST_F(TickWatchdogTest, StartStopSuspendAndResumeLogOnlyOnChange) {
  watchdog.stop();
  EXPECT_TRUE(log.records().empty()) << "stop when not running logs nothing";

  watchdog.start();
  EXPECT_EQ(watchdog.tickIntervalMs(), 90);
  configure(R"({"server": {"tick_interval_ms": 50}})");
  watchdog.start();
  EXPECT_EQ(watchdog.tickIntervalMs(), 90) << "a second start reads nothing again";
  EXPECT_EQ(count("controller.watchdog.started"), 1u);

  watchdog.suspendMonitoring();
  watchdog.suspendMonitoring();
  EXPECT_EQ(count("controller.watchdog.suspended"), 1u);

  // Ticks recorded while suspended are dropped by the resume, which also restarts the gap.
  now = kWatchdogStart + 5000 * kMs;
  watchdog.recordTick(now - kMs);
  watchdog.resumeMonitoring();
  EXPECT_EQ(watchdog.statistics().tickCount, 0);
  EXPECT_EQ(watchdog.statistics().windowStart, now.load());
  watchdog.resumeMonitoring();
  EXPECT_EQ(count("controller.watchdog.resumed"), 1u);

  watchdog.stop();
  watchdog.stop();
  EXPECT_EQ(count("controller.watchdog.stopped"), 1u);
  EXPECT_TRUE(watchdog.isArmed());
  // A later start reads the configuration again.
  watchdog.start();
  EXPECT_EQ(watchdog.tickIntervalMs(), 50);
  watchdog.stop();
}

TEST_F(TickWatchdogTest, MonitorThreadMakesNoCheckWhileSuspendedEvenSecondsLate) {
  startHeld();
  now = kWatchdogStart + 10'000 * kMs;
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(count("controller.watchdog.tick_delayed"), 0u);
  EXPECT_EQ(count("controller.watchdog.stats"), 0u);
  // Resumed, the baseline is now: the thread's next pass finds the tick on time.
  watchdog.resumeMonitoring();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(count("controller.watchdog.tick_delayed"), 0u);
  // Late again, the thread itself warns within a pass.
  now = now.load() + 1000 * kMs;
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_GE(count("controller.watchdog.tick_delayed"), 1u);
  watchdog.stop();
}

}  // namespace
