// The protocol statistics collector: which reports count where, the record at exactly its
// time with its 23 fields in order, what follows it, and a count racing the record.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CapturedLogLines.h"
#include "ControllerLogRecords.h"
#include "OVSystemTimeInterface.h"
#include "ProtocolStatisticsCollector.h"
#include "UnifiedDeviceManager.h"

namespace {

using controller_test::eventRecords;
using Collector = ProtocolStatisticsCollector;
// In microseconds, the unit of nowMicros: 1,700,000,000 whole seconds, so the period sums below
// stay easy to read.
constexpr int64_t kStart = 1'700'000'000'000'000;

// Time stands still until a test writes `micros`. The value is atomic, so the test thread may move
// it while another thread reads it.
class ScriptedClock : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return micros.load(); }
  std::atomic<int64_t> micros{kStart};
};

class ProtocolStatisticsCollectorTest : public ::testing::Test {
 protected:
  // Repeats each field's name once per count, in counter order: two polls sent give the name
  // twice. Comparing the whole list therefore also shows that no other counter moved. Reading does
  // not clear the counts.
  std::vector<std::string> counted() {
    std::vector<std::string> names;
    for (size_t i = 0; i < Collector::CounterCount; ++i) {
      for (int32_t n = collector.count(Collector::Counter(i)); n > 0; --n) {
        names.push_back(Collector::kFieldNames[i]);
      }
    }
    return names;
  }

  // The collector is given the clock and the manager, so both are declared before it and outlive
  // it. The log comes last, so it is constructed after the collector and destroyed before it.
  ScriptedClock clock;
  UnifiedDeviceManager unified;
  Collector collector{clock, &unified};
  mx::test::CapturedLogLines log;
};

TEST_F(ProtocolStatisticsCollectorTest, EachReportCountsItsOwnFieldsByExactText) {
  using Report = std::function<void(Collector&)>;
  // An empty `fields` means the report must count nowhere, as with a wrong case, a wrong protocol
  // or a direction that has no field. Lists with two names follow counter order, because counted()
  // does.
  const struct {
    const char* what;
    Report report;
    std::vector<std::string> fields;
  } cases[] = {
      {"poll sent ArtNet", [](Collector& c) { c.recordPollSent("ArtNet"); }, {"artnet_poll_sent"}},
      {"poll sent LLRP", [](Collector& c) { c.recordPollSent("LLRP"); }, {"llrp_probe_sent"}},
      {"poll sent artnet", [](Collector& c) { c.recordPollSent("artnet"); }, {}},
      {"poll received ArtNet",
       [](Collector& c) { c.recordPollReceived("ArtNet"); },
       {"artnet_poll_recv"}},
      {"poll received LLRP",
       [](Collector& c) { c.recordPollReceived("LLRP"); },
       {"llrp_probe_recv"}},
      {"poll received RDM", [](Collector& c) { c.recordPollReceived("RDM"); }, {}},
      {"sent TodRequest",
       [](Collector& c) { c.recordPacketSent("ArtNet", "TodRequest"); },
       {"artnet_tod_sent"}},
      {"received TodRequest",
       [](Collector& c) { c.recordPacketReceived("ArtNet", "TodRequest"); },
       {}},
      {"received TodData",
       [](Collector& c) { c.recordPacketReceived("ArtNet", "TodData"); },
       {"artnet_tod_recv"}},
      {"sent TodData", [](Collector& c) { c.recordPacketSent("ArtNet", "TodData"); }, {}},
      {"sent Rdm", [](Collector& c) { c.recordPacketSent("ArtNet", "Rdm"); }, {"artnet_rdm_sent"}},
      {"received Rdm",
       [](Collector& c) { c.recordPacketReceived("ArtNet", "Rdm"); },
       {"artnet_rdm_recv"}},
      {"sent RdmCmd",
       [](Collector& c) { c.recordPacketSent("LLRP", "RdmCmd"); },
       {"llrp_rdm_sent"}},
      {"received RdmCmd",
       [](Collector& c) { c.recordPacketReceived("LLRP", "RdmCmd"); },
       {"llrp_rdm_recv"}},
      {"sent Discovery",
       [](Collector& c) { c.recordPacketSent("RDM", "Discovery"); },
       {"rdm_disc_sent"}},
      {"received Discovery",
       [](Collector& c) { c.recordPacketReceived("RDM", "Discovery"); },
       {"rdm_disc_recv"}},
      {"sent GetSet",
       [](Collector& c) { c.recordPacketSent("RDM", "GetSet"); },
       {"rdm_getset_sent"}},
      {"received GetSet",
       [](Collector& c) { c.recordPacketReceived("RDM", "GetSet"); },
       {"rdm_getset_recv"}},
      {"LLRP Rdm", [](Collector& c) { c.recordPacketSent("LLRP", "Rdm"); }, {}},
      {"Rdm with a NUL",
       [](Collector& c) {
         // The explicit length keeps the NUL as a fourth character. A plain literal would end at
         // the NUL, read as "Rdm" and count as artnet_rdm_sent.
         c.recordPacketSent("ArtNet", {"Rdm\0", 4});
       },
       {}},
      {"index ok",
       [](Collector& c) { c.recordTolvexRequest("index", true); },
       {"tolvex_index_req", "tolvex_index_ok"}},
      {"settings failed",
       [](Collector& c) { c.recordTolvexRequest("settings", false); },
       {"tolvex_settings_req", "tolvex_settings_fail"}},
      {"status ok",
       [](Collector& c) { c.recordTolvexRequest("status", true); },
       {"tolvex_status_req", "tolvex_status_ok"}},
      {"status failed",
       [](Collector& c) { c.recordTolvexRequest("status", false); },
       {"tolvex_status_req", "tolvex_status_fail"}},
      {"config", [](Collector& c) { c.recordTolvexRequest("config", true); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All rows share the fixture's collector, so counts left by one row would show up in the next
    // without this.
    collector.reset();
    c.report(collector);
    EXPECT_EQ(counted(), c.fields);
  }
}

TEST_F(ProtocolStatisticsCollectorTest, RecordAtExactlyItsTimeThenStatusThenCallback) {
  // What the log held when the callback ran, newest first: the status, then the record.
  std::vector<std::vector<std::string>> seenByCallback;
  // Runs inside tick(), so it sees just what the log holds at that moment, which is how the test
  // learns the order of the steps.
  collector.setOnStatisticsLogged([&] {
    std::vector<std::string> order;
    for (const auto& record : log.records()) {
      if (record.message.find("\"controller.statistics\"") != std::string::npos) {
        order.push_back("record");
      } else if (record.message.find("UnifiedDeviceManager status") != std::string::npos) {
        order.push_back("status");
      }
    }
    seenByCallback.push_back(order);
  });
  collector.recordPollSent("ArtNet");
  collector.recordPollSent("ArtNet");
  collector.recordPollReceived("ArtNet");
  collector.recordTolvexRequest("status", false);

  // One microsecond early, a tick must write nothing and call nobody; the tick at the exact time
  // below must do both.
  clock.micros = kStart + Collector::kLogPeriodUs - 1;
  collector.tick();
  EXPECT_TRUE(eventRecords(log, "controller.statistics").empty());
  EXPECT_TRUE(seenByCallback.empty());

  clock.micros = kStart + Collector::kLogPeriodUs;
  collector.tick();
  const auto records = eventRecords(log, "controller.statistics");
  // Fatal on a mismatch, because the checks below index records[0].
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, OVLogging::Severity::info);
  EXPECT_EQ(records[0].line.value("message", ""), "Protocol statistics");
  EXPECT_EQ(
      records[0].keys(),
      (std::vector<std::string>{
          "artnet_poll_sent",  "artnet_poll_recv",    "artnet_tod_sent",    "artnet_tod_recv",
          "artnet_rdm_sent",   "artnet_rdm_recv",     "llrp_probe_sent",    "llrp_probe_recv",
          "llrp_rdm_sent",     "llrp_rdm_recv",       "rdm_disc_sent",      "rdm_disc_recv",
          "rdm_getset_sent",   "rdm_getset_recv",     "tolvex_index_req",   "tolvex_index_ok",
          "tolvex_index_fail", "tolvex_settings_req", "tolvex_settings_ok", "tolvex_settings_fail",
          "tolvex_status_req", "tolvex_status_ok",    "tolvex_status_fail"}));
  // Fields come back as text, so counts are compared as strings. Counters that never moved are
  // still written, as "0".
  EXPECT_EQ(records[0].field("artnet_poll_sent"), "2");
  EXPECT_EQ(records[0].field("artnet_poll_recv"), "1");
  EXPECT_EQ(records[0].field("tolvex_status_req"), "1");
  EXPECT_EQ(records[0].field("tolvex_status_fail"), "1");
  EXPECT_EQ(records[0].field("llrp_probe_sent"), "0");
  ASSERT_EQ(seenByCallback.size(), 1u);
  // records() lists the oldest first, so the statistics record went out before the status, and
  // both were there when the callback ran.
  EXPECT_EQ(seenByCallback[0], (std::vector<std::string>{"record", "status"}));
  EXPECT_EQ(collector.nextLogTime(), kStart + 2 * Collector::kLogPeriodUs);
  // Writing the record also took the counts out, so nothing is reported twice.
  EXPECT_TRUE(counted().empty());

  // The next record counts only what came after the first; a quiet period still writes one.
  collector.recordPacketSent("LLRP", "RdmCmd");
  // This tick comes 5 µs late, which moves the following due time to three periods plus 5 µs,
  // exactly where the next tick is placed.
  clock.micros = kStart + 2 * Collector::kLogPeriodUs + 5;
  collector.tick();
  clock.micros = kStart + 3 * Collector::kLogPeriodUs + 5;
  collector.tick();
  const auto later = eventRecords(log, "controller.statistics");
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[1].field("artnet_poll_sent"), "0");
  EXPECT_EQ(later[1].field("llrp_rdm_sent"), "1");
  // Nothing was counted between the second and third ticks, so all fields of the third record are
  // zero.
  for (const auto& name : Collector::kFieldNames) EXPECT_EQ(later[2].field(name), "0") << name;
  EXPECT_EQ(seenByCallback.size(), 3u);
  // The schedule runs from the time of the last tick: 3 periods + 5 plus one period. Counting from
  // the planned times instead would give 4 periods without the 5.
  EXPECT_EQ(collector.nextLogTime(), kStart + 4 * Collector::kLogPeriodUs + 5);
}

// Counts arriving from another thread while records are written: every count is reported
// exactly once, in one record or the next (it used to be lost when it came between the
// record and the reset).
TEST_F(ProtocolStatisticsCollectorTest, CountsRacingTheRecordShowInTheNextOne) {
  // Shares the clock and the log with the fixture's collector. That one is never ticked here, so
  // the records summed at the end all come from this one.
  Collector quiet(clock, nullptr);
  constexpr int kCounts = 200'000;
  // Holds the counting thread back until the main thread is ready to write records; otherwise it
  // could finish first and nothing would race.
  std::atomic<bool> go{false};
  std::thread counter([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kCounts; ++i) quiet.recordPollReceived("ArtNet");
  });
  go = true;
  int records = 0;
  while (records < 50) {
    // Jumping straight to the due time makes each tick write a record, so 50 records need no real
    // waiting.
    clock.micros = quiet.nextLogTime();
    quiet.tick();
    ++records;
  }
  // The last tick must come after the join: only then are all counts made, and those that missed
  // the fiftieth record land in this final one.
  counter.join();
  clock.micros = quiet.nextLogTime();
  quiet.tick();
  // Adds up the 51 records. A sum below 200,000 means a count was lost, one above it that a count
  // was reported twice.
  long long reported = 0;
  for (const auto& record : eventRecords(log, "controller.statistics")) {
    reported += std::stoll(record.field("artnet_poll_recv"));
  }
  EXPECT_EQ(reported, kCounts);
}

}  // namespace
