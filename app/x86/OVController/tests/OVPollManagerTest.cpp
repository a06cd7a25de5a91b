// The poll manager over real field pollers on an injected monotonic clock: the PID table and
// its configuration, one poller per device, bursts, due polls, sensor history and clear.

#include <gtest/gtest.h>

#include <string>

#include "CapturedLogLines.h"
#include "ControllerLogRecords.h"
#include "OVPollManager.h"
#include "RdmDevice.h"
#include "RdmDeviceInfoManager.h"
#include "RdmParameterId.h"
#include "RdmTestSupport.h"

namespace {

using controller_test::eventRecords;

constexpr RdmUid kUid{0x7a70, 0x00000001};
constexpr RdmUid kOther{0x7a70, 0x00000002};
constexpr int64_t kPollSecond = 1'000'000'000;

class OVPollManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { OVPollManager::resetRegistrationLogging(); }

  OVPollManager& manager() {
    if (!manager_) manager_ = std::make_unique<OVPollManager>([this] { return now; }, config);
    return *manager_;
  }
  std::optional<PollEntryConfig> entry(const RdmUid& uid, uint16_t pid) {
    std::optional<PollEntryConfig> found;
    manager().withPoller(uid, [&](const OVRdmFieldPoller& p) { found = p.entryConfig({pid, {}}); });
    return found;
  }
  size_t entries(const RdmUid& uid) {
    size_t count = 0;
    manager().withPoller(uid, [&](const OVRdmFieldPoller& p) { count = p.entryCount(); });
    return count;
  }

  int64_t now = 1000 * kPollSecond;
  OVConfig config;
  mx::test::CapturedLogLines log;
  std::unique_ptr<OVPollManager> manager_;
};

TEST_F(OVPollManagerTest, WithoutConfigurationEveryDefaultRowIsRegisteredAtSixtySeconds) {
  const auto& table = OVPollManager::defaultPidTable();
  ASSERT_EQ(table.size(), 22u);
  manager().ensurePoller(kUid, true, false, std::nullopt);
  EXPECT_EQ(entries(kUid), 22u);
  size_t dynamic = 0;
  for (const auto& row : table) {
    SCOPED_TRACE(rdmParameterName(rdm::RDMParameterID(row.pid)));
    const auto stored = entry(kUid, row.pid);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->dynamic, row.dynamic);
    EXPECT_EQ(stored->intervalS, 60);
    const bool discovery =
        row.pid == rdm::DEVICE_INFO || row.pid == rdm::SLOT_INFO || row.pid == rdm::LIST_INTERFACES;
    EXPECT_EQ(stored->priority, discovery ? 0 : 1);
    dynamic += stored->dynamic;
  }
  EXPECT_EQ(dynamic, 10u);

  const auto registered = eventRecords(log, "controller.poll.pid_registered");
  ASSERT_EQ(registered.size(), 22u);
  EXPECT_EQ(registered[0].field("pid"), "MANUFACTURER_LABEL");
  EXPECT_EQ(registered[0].field("type"), "static");
  EXPECT_EQ(registered[0].field("intervalS"), "60");
  EXPECT_EQ(registered[0].field("priority"), "normal");
  EXPECT_EQ(registered[9].field("pid"), "DEVICE_INFO");
  EXPECT_EQ(registered[9].field("priority"), "discovery");
  EXPECT_EQ(registered[9].severity, OVLogging::Severity::debug);

  // Only the process's first poller logs its table.
  manager().ensurePoller(kOther, true, false, std::nullopt);
  EXPECT_EQ(eventRecords(log, "controller.poll.pid_registered").size(), 22u);
  EXPECT_EQ(entries(kOther), 22u);
}

TEST_F(OVPollManagerTest, ConfiguredTypeEnabledAndInterval) {
  rdm_test::loadConfig(config, R"({"protocols":{"rdm":{"polling":{"pids":{
      "DEVICE_LABEL":{"type":"Static"},
      "MANUFACTURER_LABEL":{"type":"dynamic","interval_s":5},
      "DMX_START_ADDRESS":{"type":"static"},
      "DEVICE_INFO":{"enabled":false}}}}}})");
  manager().ensurePoller(kUid, true, false, std::nullopt);
  EXPECT_EQ(entries(kUid), 21u);
  EXPECT_FALSE(entry(kUid, rdm::DEVICE_INFO));
  EXPECT_TRUE(entry(kUid, rdm::DEVICE_LABEL)->dynamic) << "only exactly \"static\" is static";
  EXPECT_FALSE(entry(kUid, rdm::DMX_START_ADDRESS)->dynamic);
  EXPECT_TRUE(entry(kUid, rdm::MANUFACTURER_LABEL)->dynamic);
  EXPECT_EQ(entry(kUid, rdm::MANUFACTURER_LABEL)->intervalS, 5);

  const auto disabled = eventRecords(log, "controller.poll.pid_disabled");
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0].field("pid"), "DEVICE_INFO");
  EXPECT_EQ(disabled[0].severity, OVLogging::Severity::debug);
  manager().ensurePoller(kOther, true, false, std::nullopt);
  EXPECT_EQ(eventRecords(log, "controller.poll.pid_disabled").size(), 1u);
}

TEST_F(OVPollManagerTest, FoundAgainOverSignetKeepsThePollerAndStartsANewBurst) {
  manager().ensurePoller(kUid, false, false, std::nullopt);
  EXPECT_TRUE(manager().collectDuePolls(now).empty()) << "no transport reaches the device";
  int64_t firstBurst = 0;
  manager().withPoller(kUid, [&](const OVRdmFieldPoller& p) { firstBurst = p.burstModeStart(); });
  EXPECT_EQ(firstBurst, now);

  now += 5 * kPollSecond;
  manager().ensurePoller(kUid, false, false, true);
  EXPECT_EQ(manager().pollerCount(), 1u);
  EXPECT_EQ(entries(kUid), 22u);
  manager().withPoller(kUid, [&](const OVRdmFieldPoller& p) {
    EXPECT_TRUE(p.burstModeActive());
    EXPECT_EQ(p.burstModeStart(), now);
  });
  const auto due = manager().collectDuePolls(now);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].transport, 2);
  EXPECT_EQ(due[0].uid, kUid);
}

TEST_F(OVPollManagerTest, BurstEndsOnlyAfterMoreThanTenSeconds) {
  manager().ensurePoller(kUid, true, false, std::nullopt);
  const int64_t start = now;
  manager().checkPollingMode(start + 10 * kPollSecond);
  manager().withPoller(kUid, [](const OVRdmFieldPoller& p) { EXPECT_TRUE(p.burstModeActive()); });
  EXPECT_TRUE(eventRecords(log, "controller.poll.burst_mode_end").empty());

  manager().checkPollingMode(start + 10 * kPollSecond + 1);
  manager().withPoller(kUid, [](const OVRdmFieldPoller& p) { EXPECT_FALSE(p.burstModeActive()); });
  const auto ended = eventRecords(log, "controller.poll.burst_mode_end");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].field("elapsedS"), "10");
  EXPECT_EQ(ended[0].field("uid"), "7a70:1");

  manager().enterBurstMode(now + 20 * kPollSecond);
  manager().withPoller(kUid, [&](const OVRdmFieldPoller& p) {
    EXPECT_TRUE(p.burstModeActive());
    EXPECT_EQ(p.burstModeStart(), now + 20 * kPollSecond);
  });
}

TEST_F(OVPollManagerTest, AtMostOneDuePollPerDeviceInDeviceOrder) {
  manager().ensurePoller(kOther, true, false, std::nullopt);
  manager().ensurePoller(kUid, true, false, std::nullopt);
  manager().ensurePoller(RdmUid{0x0001, 0xffffffff}, false, false, std::nullopt);
  const auto due = manager().collectDuePolls(now);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].uid, kUid);
  EXPECT_EQ(due[1].uid, kOther);
  for (const auto& poll : due) {
    EXPECT_EQ(poll.transport, 0);
    manager().onRequestSent(poll.uid, poll.transport, poll.pid, now, poll.argument);
  }
  EXPECT_TRUE(manager().collectDuePolls(now + 1).empty()) << "one request in flight per device";
  // Forwarders for unknown devices do nothing.
  manager().onRequestSent(RdmUid{1, 1}, 0, rdm::DEVICE_INFO, now, std::nullopt);
  manager().requestSensorRefresh(RdmUid{1, 1}, true, now);
  EXPECT_EQ(manager().pollerCount(), 3u);
}

TEST_F(OVPollManagerTest, SensorHistoryKeepsTheLast720Samples) {
  EXPECT_TRUE(manager().sensorHistory(kUid, 0).empty());
  for (int i = 0; i < 721; ++i) {
    OVPollManager::SensorSample sample;
    sample.time = i;
    sample.present = int16_t(i);
    manager().recordSensorSample(kUid, 3, sample);
  }
  const auto history = manager().sensorHistory(kUid, 3);
  ASSERT_EQ(history.size(), 720u);
  EXPECT_EQ(history.front().time, 1);
  EXPECT_EQ(history.back().time, 720);
  EXPECT_TRUE(manager().sensorHistory(kUid, 4).empty());
  EXPECT_TRUE(manager().sensorHistory(kOther, 3).empty());
}

TEST_F(OVPollManagerTest, AfterClearANewPollerTakesTheCurrentFlags) {
  manager().ensurePoller(kUid, true, false, std::nullopt);
  manager().recordSensorSample(kUid, 0, {});
  manager().setTransportActive(0, false);
  manager().setSensorPollingInterval({10, true});
  manager().clear();
  EXPECT_EQ(manager().pollerCount(), 0u);
  EXPECT_TRUE(manager().sensorHistory(kUid, 0).empty());

  manager().ensurePoller(kUid, true, false, std::nullopt);
  EXPECT_EQ(entries(kUid), 22u);
  EXPECT_TRUE(manager().collectDuePolls(now).empty()) << "Art-RDM is not active";
  EXPECT_FALSE(manager().transportActive(0));
  manager().setTransportActive(0, true);
  EXPECT_EQ(manager().collectDuePolls(now).size(), 1u);
}

}  // namespace

namespace {

// A device behind a node, answering every poll 20 ms after it was sent (NACKing the lamp PIDs a
// dimmer does not have), against the RDM table's expiry, ticked every 10 ms for `seconds`.
// Counts the times the record went from answering to timed out.
struct PolledDevice {
  OVPollManager& manager;
  RdmDeviceInfoManager table;
  int64_t& now;
  bool answering = true;
  int64_t lastAnswerNanos = 0;
  int timeouts = 0;

  static int64_t micros(int64_t nanos) { return nanos / 1000; }

  void run(int seconds) {
    std::optional<OVPollManager::DuePoll> inFlight;
    int64_t answerAt = 0;
    const int64_t end = now + seconds * kSecond;
    for (; now < end; now += 10'000'000) {
      if (inFlight && now >= answerAt) {
        if (answering) {
          const bool lamp = inFlight->pid >= rdm::LAMP_HOURS && inFlight->pid <= rdm::LAMP_ON_MODE;
          manager.onResponseReceived(kUid, inFlight->transport, inFlight->pid, lamp ? 3 : 0, now,
                                     std::nullopt, inFlight->argument, 0);
          table.markAnswered(kUid, micros(now));
          lastAnswerNanos = now;
        }
        inFlight.reset();
      }
      for (const OVPollManager::DuePoll& poll : manager.collectDuePolls(now)) {
        manager.onRequestSent(poll.uid, poll.transport, poll.pid, now, poll.argument);
        inFlight = poll;
        answerAt = now + 20'000'000;
      }
      const RdmDevice* record = table.getRemoteDevice(kUid);
      const bool wasAnswering = record != nullptr && record->state == 1;
      table.checkDevicesForTimeouts(micros(now));
      if (wasAnswering && table.getRemoteDevice(kUid)->state == 2) ++timeouts;
    }
  }
};

// With the default table every dynamic PID is polled once a minute, so a healthy device is
// heard once a minute: the configured 32 s of silence count from the poll that should have
// answered, or the record would time out between two polls.
TEST_F(OVPollManagerTest, AHealthyDeviceNeverTimesOutBetweenPollsAndASilentOneDoes) {
  EXPECT_EQ(manager().rdmSilenceLimitMs(32000), 92000);
  manager().ensurePoller(kUid, true, false, std::nullopt);
  PolledDevice device{manager(), RdmDeviceInfoManager([this] { return now; }), now};
  device.table.setTimeoutMs(manager().rdmSilenceLimitMs(32000));
  device.run(10 * 60);
  EXPECT_EQ(device.timeouts, 0);

  // The same device stops answering: its record times out once, within the limit.
  device.answering = false;
  device.run(100);
  EXPECT_EQ(device.timeouts, 1);
  const RdmDevice* record = device.table.getRemoteDevice(kUid);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->state, 2);

  // Against the configured 32 s alone the same healthy device flaps every minute.
  OVPollManager plain([this] { return now; }, config);
  plain.ensurePoller(kUid, true, false, std::nullopt);
  PolledDevice flapping{plain, RdmDeviceInfoManager([this] { return now; }), now};
  flapping.table.setTimeoutMs(32000);
  flapping.run(5 * 60);
  EXPECT_GE(flapping.timeouts, 4);
}

TEST_F(OVPollManagerTest, TheSilenceLimitFollowsTheLongestEnabledDynamicInterval) {
  rdm_test::loadConfig(config, R"({"protocols":{"rdm":{"polling":{"pids":{
      "DEVICE_HOURS":{"interval_s":300},
      "MANUFACTURER_LABEL":{"interval_s":900}}}}}})");
  EXPECT_EQ(manager().rdmSilenceLimitMs(32000), 332000) << "a static PID's interval does not count";
  EXPECT_EQ(manager().rdmSilenceLimitMs(130000), 430000);

  OVConfig quiet;
  std::string pids;
  for (const auto& row : OVPollManager::defaultPidTable()) {
    if (!row.dynamic) continue;
    if (!pids.empty()) pids += ",";
    pids += "\"" + rdmParameterName(rdm::RDMParameterID(row.pid)) + "\":{\"enabled\":false}";
  }
  rdm_test::loadConfig(quiet, R"({"protocols":{"rdm":{"polling":{"pids":{)" + pids + "}}}}}");
  OVPollManager none([this] { return now; }, quiet);
  EXPECT_EQ(none.rdmSilenceLimitMs(32000), 32000) << "nothing polled again: the configured value";
}

}  // namespace
