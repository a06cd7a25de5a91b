#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CapturedLogLines.h"
#include "ControllerTestWorld.h"
#include "StructuredLogRecords.h"
#include "TolvexDeviceInfo.h"
#include "UIDevice.h"
#include "UnifiedDevice.h"

namespace {

using namespace mx::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr int64_t kS = 1'000'000'000;
constexpr Uuid kSessionUuid = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x40, 0x61,
                               0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
constexpr const char* kSessionId = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";
// A second device without records of its own.
constexpr const char* kOtherId = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e800";
// Wall clock at acceptance, 100-ns ticks; the node's report times are microseconds.
constexpr int64_t kAcceptedTicks = 17'000'000'000'000'000;

std::vector<std::string> messagesWith(const CapturedLogLines& log, const std::string& needle) {
  std::vector<std::string> found;
  for (const nlohmann::json& record : structuredRecords(log)) {
    const std::string message = record.value("message", "");
    if (message.find(needle) != std::string::npos) found.push_back(message);
  }
  return found;
}

class UpdateSessionTest : public ::testing::Test {
 protected:
  UpdateSessionTest() : world([this] { return now; }) {
    world.controller.setWallClock([] { return kAcceptedTicks; });
    world.controller.setFirmwareUpdateSessionChangedCallback(
        [this](const std::string& id) { changed.push_back(id); });
  }

  // A Tolvex node at 10.0.0.7 that last reported before the acceptance.
  void addNode() {
    record.firmwareVersion = "1.2.0";
    record.webVersion = "3.1";
    record.ipv4 = IPv4::fromOctets(10, 0, 0, 7).value();
    record.connectionState = tolvex::TolvexConnectionState::Disconnected;
    record.lastSeenUs = kAcceptedTicks / 10 - 1;
    UnifiedDevice device(
        UnifiedDeviceId(kSessionUuid, IPv4::fromOctets(10, 0, 0, 7), RdmUid{0x7a70, 1}, AcnCid{}));
    device.addDevice(UnifiedDevice::Protocol::TOLVEX, &record);
    ASSERT_TRUE(world.managers.unified.addDevice(device));
  }
  mx::impl::FirmwareUpdateSessionSnapshot snapshot(const std::string& id = kSessionId) {
    return world.controller.getFirmwareUpdateSession(id);
  }
  void nodeReports() {
    auto lock = world.managers.unified.lock();
    record.lastSeenUs = kAcceptedTicks / 10 + 1;
  }

  int64_t now = 5 * kS;
  ControllerWorld world;
  tolvex::TolvexDeviceInfo record;
  std::vector<std::string> changed;
};

TEST(FirmwareUpdatePhase, FirstMatchingRuleWins) {
  struct Row {
    const char* stage;
    const char* message;
    const char* phase;
  } rows[] = {
      {"uploading",
       "Firmware update confirmed. Waiting for device to settle before starting web interface "
       "upload.",
       "settling"},
      {"accepted", "Waiting for device to settle; Starting web interface upload", "settling"},
      {"uploading", "Starting web interface upload.", "web_uploading"},
      {"accepted", "Web interface file accepted. Waiting up to 180s", "web_confirming"},
      {"accepted", "Firmware file accepted.", "confirming"},
      {"completed", "Update failed.", "completed"},
      {"uploading", "", "uploading"},
      {"idle", "anything", "uploading"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(firmwareUpdatePhaseFor(row.stage, row.message), row.phase)
        << row.stage << " / " << row.message;
  EXPECT_STREQ(firmwareUpdateStageText(FirmwareUpdateStage(7)), "uploading");
  EXPECT_STREQ(firmwareUpdateResultText(FirmwareUpdateResult(7)), "failure");
  EXPECT_STREQ(firmwareUpdateResultText(FirmwareUpdateResult::PartialSuccess), "partial_success");
}

TEST_F(UpdateSessionTest, WithoutSessionTheSnapshotIsIdleWithTheDevicesRecords) {
  const auto bare = snapshot(kOtherId);
  EXPECT_EQ(bare, (mx::impl::FirmwareUpdateSessionSnapshot{kOtherId, "", "", "idle", "idle", "", "",
                                                           "-", "-", "-", "unknown", 0}));

  addNode();
  auto fromRecord = snapshot();
  EXPECT_EQ(fromRecord.ipAddress, "10.0.0.7");
  EXPECT_EQ(fromRecord.firmwareVersion, "1.2.0");
  EXPECT_EQ(fromRecord.webVersion, "3.1");
  EXPECT_EQ(fromRecord.connectionStatus, "disconnected");
  EXPECT_EQ(fromRecord.stage, "idle");

  // The UI row's address and status come first.
  auto row = std::make_shared<UIDevice>(kSessionId);
  row->setIpAddress("10.0.0.70");
  row->setConnectionStatus("connected");
  world.network.rows[kSessionId] = row;
  fromRecord = snapshot();
  EXPECT_EQ(fromRecord.ipAddress, "10.0.0.70");
  EXPECT_EQ(fromRecord.connectionStatus, "connected");
}

TEST_F(UpdateSessionTest, ProgressFillsSeventyPercentAndIgnoresOtherRequests) {
  addNode();
  world.controller.startFirmwareUpdateSession("r1", kSessionId, FirmwareUpdateKind::Firmware,
                                              "Uploading update to device.");
  struct Row {
    const char* requestId;
    uint64_t sent;
    uint64_t total;
    uint32_t progress;
  } rows[] = {
      {"r1", 35, 100, 24},  {"r1", 0, 0, 24},      {"r1", 100, 100, 70},
      {"r1", 150, 100, 70}, {"other", 1, 100, 70}, {"r1", 1, 3, 23},
  };
  for (const Row& row : rows) {
    world.controller.onUploadProgress(row.requestId, row.sent, row.total);
    EXPECT_EQ(snapshot().progress, row.progress) << row.sent << "/" << row.total;
  }
  EXPECT_EQ(snapshot().stage, "uploading");
  // A new request for the device replaces the session; the old id is ignored from then on.
  world.controller.startFirmwareUpdateSession("r2", kSessionId, FirmwareUpdateKind::WebInterface,
                                              "Uploading update to device.");
  world.controller.onUploadProgress("r1", 100, 100);
  EXPECT_EQ(snapshot().progress, 0u);
  EXPECT_EQ(snapshot().kind, "web");
}

TEST_F(UpdateSessionTest, AcceptedSessionHidesVersionsUntilTheNodeReportsAgain) {
  addNode();
  world.controller.startFirmwareUpdateSession("r1", kSessionId, FirmwareUpdateKind::Upgrade,
                                              "Uploading update to device.");
  auto s = snapshot();
  EXPECT_EQ(s.phase, "uploading");
  EXPECT_EQ(s.kind, "upgrade");
  EXPECT_EQ(s.firmwareVersion, "-");
  EXPECT_EQ(s.connectionStatus, "unknown");
  EXPECT_EQ(s.result, "");

  world.controller.markFirmwareUpdateAccepted("r1", FirmwareUpdateKind::Firmware,
                                              "Firmware file accepted.");
  s = snapshot();
  EXPECT_EQ(s.stage, "accepted");
  EXPECT_EQ(s.phase, "confirming");
  EXPECT_EQ(s.kind, "firmware");
  EXPECT_EQ(s.progress, 75u);
  EXPECT_EQ(s.ipAddress, "-");
  EXPECT_EQ(s.connectionStatus, "disconnected");

  world.controller.completeFirmwareUpdateSession("r1", FirmwareUpdateResult::Success, "Done.",
                                                 std::nullopt);
  s = snapshot();
  EXPECT_EQ(s.stage, "completed");
  EXPECT_EQ(s.phase, "rebooting");
  EXPECT_EQ(s.result, "success");
  EXPECT_EQ(s.progress, 100u);
  EXPECT_EQ(s.webVersion, "-");

  nodeReports();
  s = snapshot();
  EXPECT_EQ(s.phase, "completed");
  EXPECT_EQ(s.firmwareVersion, "1.2.0");
  EXPECT_EQ(s.ipAddress, "10.0.0.7");

  // Restarting the same request keeps its acceptance time.
  world.controller.startFirmwareUpdateSession("r1", kSessionId, FirmwareUpdateKind::Upgrade,
                                              "Starting web interface upload.");
  EXPECT_EQ(snapshot().phase, "web_uploading");
  EXPECT_EQ(snapshot().connectionStatus, "disconnected");
}

TEST_F(UpdateSessionTest, OnlyChangedSnapshotsReachTheCallbackAndAreLogged) {
  addNode();
  CapturedLogLines log;
  world.controller.startFirmwareUpdateSession("r1", kSessionId, FirmwareUpdateKind::Firmware,
                                              "Uploading update to device.");
  world.controller.publishFirmwareUpdateSessionIfChanged(kSessionId);
  world.controller.onUploadProgress("r1", 0, 100);  // still 0
  EXPECT_THAT(changed, ElementsAre(kSessionId));
  EXPECT_THAT(messagesWith(log, "Firmware update session state"),
              ElementsAre(std::string("Firmware update session state device=") + kSessionId +
                          " requestId=r1 kind=firmware stage=uploading phase=uploading "
                          "result=(null) message=Uploading update to device."));
  world.controller.onUploadProgress("r1", 50, 100);
  EXPECT_EQ(changed.size(), 2u);
  // No session: nothing is published.
  world.controller.publishFirmwareUpdateSessionIfChanged(kOtherId);
  EXPECT_EQ(changed.size(), 2u);
}

TEST_F(UpdateSessionTest, FinishedSessionsExpire) {
  addNode();
  struct Row {
    const char* name;
    bool accepted;
    CommandCheckResult::Kind kind;
    int64_t removedAfterNs;  // from completion, with an expiry pass every second
  } rows[] = {
      {"success, never accepted", false, CommandCheckResult::Kind::Success, 15 * kS},
      {"failure, never accepted", false, CommandCheckResult::Kind::Failure, 15 * kS},
      {"partial success: cleared 15 s after the next pass", false,
       CommandCheckResult::Kind::PartialSuccess, 16 * kS},
      {"timeout: cleared 15 s after the next pass", false, CommandCheckResult::Kind::Timeout,
       16 * kS},
      {"accepted, the node never reports: 90 s, then 15 s", true, CommandCheckResult::Kind::Success,
       105 * kS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world.controller.startFirmwareUpdateSession("r1", kSessionId, FirmwareUpdateKind::Firmware,
                                                "Uploading update to device.");
    if (row.accepted)
      world.controller.markFirmwareUpdateAccepted("r1", FirmwareUpdateKind::Firmware, "ok");
    CommandCheckResult check;
    check.kind = row.kind;
    world.controller.completeFirmwareUpdateSessionFromCheck("r1", check);
    const int64_t completed = now;
    int64_t removedAt = 0;
    for (int64_t t = completed + kS; t <= completed + 200 * kS && removedAt == 0; t += kS) {
      now = t;
      changed.clear();
      world.controller.expireFirmwareUpdateSessions(now);
      if (snapshot().stage == "idle") {
        removedAt = t;
        EXPECT_THAT(changed, ElementsAre(kSessionId));
      }
    }
    EXPECT_EQ(removedAt - completed, row.removedAfterNs);
    now += kS;
  }
}

TEST_F(UpdateSessionTest, CheckResultsAndRequestOutcomesComplete) {
  using Kind = CommandCheckResult::Kind;
  struct Row {
    Kind kind;
    const char* message;
    const char* result;
    const char* shown;
  } rows[] = {
      {Kind::Success, "", "success", "Update completed successfully."},
      {Kind::PartialSuccess, "", "partial_success", "Update completed with warnings."},
      {Kind::Failure, "", "failure", "Update failed."},
      {Kind::Timeout, "", "timeout", "Update timed out."},
      {Kind::Failure, "Device internal error", "failure", "Device internal error"},
  };
  for (const Row& row : rows) {
    world.controller.startFirmwareUpdateSession("r1", kSessionId, FirmwareUpdateKind::Firmware,
                                                "u");
    CommandCheckResult check;
    check.kind = row.kind;
    check.message = row.message;
    world.controller.completeFirmwareUpdateSessionFromCheck("r1", check);
    EXPECT_EQ(snapshot().result, row.result);
    EXPECT_EQ(snapshot().message, row.shown);
  }
  world.controller.startFirmwareUpdateSession("r1", kSessionId, FirmwareUpdateKind::Firmware, "u");
  {  // KeepWaiting changes nothing
    CommandCheckResult check;
    world.controller.completeFirmwareUpdateSessionFromCheck("r1", check);
    EXPECT_EQ(snapshot().stage, "uploading");
  }

  // A request outcome completes a running session on the next tick, never a completed one.
  world.controller.onRequestCompleted({"r1", RequestStatus::TimedOut, ""});
  EXPECT_EQ(snapshot().stage, "uploading");
  world.controller.tick();
  EXPECT_EQ(snapshot().result, "timeout");
  EXPECT_EQ(snapshot().message, "Update timed out.");
  world.controller.onRequestCompleted({"r1", RequestStatus::Succeeded, "late"});
  world.controller.tick();
  EXPECT_EQ(snapshot().result, "timeout");
}

class QuietSessionTest : public UpdateSessionTest {};

TEST_F(QuietSessionTest, OneKeyAtATimeAndItsProgressIsTheMeanOfItsItems) {
  EXPECT_EQ(world.controller.getQuietUpdateSession().active, false);
  EXPECT_THAT(world.controller.getQuietUpdateSession().items, IsEmpty());
  EXPECT_TRUE(world.controller.beginQuietUpdateSession("k"));
  EXPECT_TRUE(world.controller.beginQuietUpdateSession("k"));
  EXPECT_FALSE(world.controller.beginQuietUpdateSession("other"));
  EXPECT_THAT(world.managers.quietCalls.take(), ElementsAre("suspend"));
  EXPECT_TRUE(world.controller.isCommunicationPaused());

  EXPECT_FALSE(world.controller.addQuietUpdateRequest("other", "r1"));
  const std::string ids[] = {"0a1b2c3d-4e5f-4061-8293-a4b5c6d7e801",
                             "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e802",
                             "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e803"};
  for (int i = 0; i < 3; ++i) {
    const std::string request = "r" + std::to_string(i);
    // An item needs the request's upload record as well as its session.
    ResolvedDevice device;
    device.deviceId = ids[i];
    world.controller.registerUpload(request, device, FirmwareUpdateKind::Firmware, true, "", "");
    EXPECT_TRUE(world.controller.addQuietUpdateRequest("k", request));
  }
  EXPECT_TRUE(world.controller.addQuietUpdateRequest("k", "r0"));  // known, same key
  world.controller.onUploadProgress("r0", 100, 100);
  world.controller.markFirmwareUpdateAccepted("r1", FirmwareUpdateKind::Firmware, "accepted");
  world.controller.completeFirmwareUpdateSession("r2", FirmwareUpdateResult::Success, "done",
                                                 std::nullopt);
  const auto status = world.controller.getQuietUpdateSession();
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.sessionId, "k");
  EXPECT_EQ(status.progress, 81);
  std::vector<int32_t> progress;
  for (const auto& item : status.items) progress.push_back(item.progress);
  EXPECT_THAT(progress, UnorderedElementsAre(70, 75, 100));
}

TEST_F(QuietSessionTest, LastReleasedRequestEndsItAndRefreshesEachDeviceAtItsAddress) {
  addNode();
  CapturedLogLines log;
  ASSERT_TRUE(world.controller.beginQuietUpdateSession("k"));
  world.controller.startFirmwareUpdateSession("r1", kSessionId, FirmwareUpdateKind::Firmware, "u");
  world.controller.startFirmwareUpdateSession("r2", kOtherId, FirmwareUpdateKind::Firmware, "u");
  ASSERT_TRUE(world.controller.addQuietUpdateRequest("k", "r1"));
  ASSERT_TRUE(world.controller.addQuietUpdateRequest("k", "r2"));
  world.managers.quietCalls.take();

  world.controller.releaseQuietUpdateRequest("unknown");
  world.controller.releaseQuietUpdateRequest("r1");
  EXPECT_TRUE(world.controller.isCommunicationPaused());
  // Through the request's outcome, as the coordinator ends it.
  world.controller.onRequestCompleted({"r2", RequestStatus::Failed, ""});
  world.controller.tick();
  EXPECT_FALSE(world.controller.isCommunicationPaused());
  changed.clear();
  world.controller.tick();
  // The device without an address is not refreshed; the key, a request id, never is.
  EXPECT_THAT(world.managers.quietCalls.take(),
              ElementsAre("resume", "window:40000000000", "burst", "refresh:10.0.0.7"));
  EXPECT_THAT(changed, ElementsAre(""));
  EXPECT_THAT(messagesWith(log, "outgoing device traffic"),
              ElementsAre("Paused outgoing device traffic for firmware update session",
                          "Resumed outgoing device traffic after firmware update session"));

  // With the device family off nothing is refreshed.
  world.managers.tolvexEnabled = false;
  ASSERT_TRUE(world.controller.beginQuietUpdateSession("k2"));
  ASSERT_TRUE(world.controller.addQuietUpdateRequest("k2", "r1"));
  world.controller.releaseQuietUpdateRequest("r1");
  world.controller.tick();
  EXPECT_THAT(world.managers.quietCalls.take(),
              ElementsAre("suspend", "resume", "window:40000000000", "burst"));
}

TEST_F(QuietSessionTest, WatchdogEndsTheSessionOnlyAfterItsDuration) {
  CapturedLogLines log;
  ASSERT_TRUE(world.controller.beginQuietUpdateSession("k"));
  const int64_t started = now;
  now = started + ControllerWorld::kWatchdogNs;
  world.controller.tick();
  EXPECT_TRUE(world.controller.isCommunicationPaused());
  now += 1;
  world.controller.tick();
  EXPECT_FALSE(world.controller.isCommunicationPaused());
  world.controller.tick();
  EXPECT_THAT(messagesWith(log, "watchdog"),
              ElementsAre("Forced recovery after firmware update session exceeded watchdog "
                          "timeout"));
  const auto forced = structuredRecords(
      log, "Forced recovery after firmware update session exceeded watchdog timeout");
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_EQ(forced[0].value("status", ""), "timeout");
  EXPECT_EQ(forced[0].value("event", ""), "api.device.firmware_update");
  EXPECT_EQ(forced[0].value("request_id", ""), "k");
  EXPECT_THAT(changed, ElementsAre(""));
}

TEST_F(QuietSessionTest, AbortFailsEverySessionOfTheQuietSessionAndEndsIt) {
  EXPECT_FALSE(world.controller.abortFirmwareUpdateSession("k"));
  ASSERT_TRUE(world.controller.beginQuietUpdateSession("k"));
  EXPECT_FALSE(world.controller.abortFirmwareUpdateSession("other"));
  world.controller.startFirmwareUpdateSession("r1", kSessionId, FirmwareUpdateKind::Firmware, "u");
  world.controller.startFirmwareUpdateSession("r2", kOtherId, FirmwareUpdateKind::WebInterface,
                                              "u");
  ASSERT_TRUE(world.controller.addQuietUpdateRequest("k", "r1"));
  ASSERT_TRUE(world.controller.addQuietUpdateRequest("k", "r2"));

  EXPECT_TRUE(world.controller.abortFirmwareUpdateSession("k"));
  EXPECT_FALSE(world.controller.isCommunicationPaused());
  for (const char* id : {kSessionId, kOtherId}) {
    EXPECT_EQ(snapshot(id).result, "failure");
    EXPECT_EQ(snapshot(id).message, "Update aborted by user.");
  }
  changed.clear();
  world.controller.tick();
  EXPECT_THAT(changed, ElementsAre(""));
  // Cleared 15 s later.
  now += 15 * kS;
  world.controller.tick();
  EXPECT_EQ(snapshot().stage, "idle");
}

}  // namespace
