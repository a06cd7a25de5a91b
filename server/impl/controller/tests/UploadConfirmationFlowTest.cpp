// Accepted uploads through the controller: the real upload runner sends to a recording HTTP
// client, the controller polls the node's status page on an injected clock and completes the
// upload's command on the recording coordinator.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CapturedLogLines.h"
#include "ControllerTestWorld.h"
#include "FakeTolvexHttpClient.h"
#include "StructuredLogRecords.h"
#include "TolvexDevice.h"
#include "TolvexDeviceInfo.h"
#include "UnifiedDevice.h"

namespace {

using namespace mx::test;
using tolvex::HttpResult;
using tolvex::test::FakeHttpJournal;
using tolvex::test::FakeTolvexHttpClient;

constexpr int64_t kFlowS = 1'000'000'000;
constexpr Uuid kFlowUuid = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x40, 0x61,
                        0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
constexpr const char* kFlowId = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";
constexpr const char* kNodeIp = "10.0.0.7";
constexpr const char* kFirmwareConfirmed = "upload_data=1&d_fwuploadflag=1";
constexpr const char* kSettling =
    "Firmware update confirmed. Waiting for device to settle before starting web interface "
    "upload.";

class UploadConfirmationFlowTest : public ::testing::Test {
 protected:
  UploadConfirmationFlowTest() : world([this] { return now; }) {
    world.controller.setWallClock([] { return int64_t(17'000'000'000'000'000); });
    record.firmwareVersion = "1.2.0";
    record.webVersion = "3.1";
    record.ipv4 = IPv4::fromOctets(10, 0, 0, 7).value();
    record.connectionState = tolvex::TolvexConnectionState::Connected;
    UnifiedDevice device(UnifiedDeviceId(kFlowUuid, IPv4::fromOctets(10, 0, 0, 7), RdmUid(), AcnCid{}));
    device.addDevice(UnifiedDevice::Protocol::TOLVEX, &record);
    EXPECT_TRUE(world.managers.unified.addDevice(device));
    EXPECT_NE(world.managers.tolvex.addDevice(kNodeIp, 80, ""), nullptr);
    journal = FakeTolvexHttpClient::lastJournal();
  }

  ResolvedDevice resolved() { return world.controller.resolveDevice(kFlowId); }
  mx::impl::FirmwareUpdateSessionSnapshot snapshot() {
    return world.controller.getFirmwareUpdateSession(kFlowId);
  }

  // Runs the send step of the command the runner submitted last.
  void sendLastCommand() {
    ASSERT_FALSE(world.coordinator.submitted.empty());
    Command& command = world.coordinator.submitted.back();
    ASSERT_TRUE(command.send);
    ASSERT_TRUE(command.send());
  }
  // Index of the newest request whose URL contains `part`, or -1.
  int find(const std::string& part) {
    for (int i = int(journal->requests.size()) - 1; i >= 0; --i)
      if (journal->requests[i].url.find(part) != std::string::npos) return i;
    return -1;
  }
  size_t count(const std::string& part) {
    size_t n = 0;
    for (const auto& request : journal->requests) n += request.url.find(part) != std::string::npos;
    return n;
  }
  // The node answers request `index`; its completion runs as the core's tick would run it.
  void reply(int index, HttpResult result, const std::string& body = {}) {
    ASSERT_GE(index, 0);
    ASSERT_TRUE(journal->complete(size_t(index), result, body));
    world.managers.tolvex.dispatchHttpCompletions();
  }
  void tickAt(int64_t at) {
    now = at;
    world.controller.tick();
  }
  // The node takes the last upload; the hand-over is applied on the next tick.
  void accept(HttpResult result = HttpResult::Success) {
    if (::testing::Test::HasFatalFailure()) return;
    const int index = find("/upload.cgi");
    ASSERT_GE(index, 0);
    reply(index, result);
    world.controller.tick();
  }
  // One full status poll answered with `body`.
  void answerPoll(const std::string& body) {
    reply(find("/updatetips.html"), HttpResult::Success, "<html>tips</html>");
    world.controller.tick();  // the second step runs from the queue
    reply(find("/upload_info"), HttpResult::Success, body);
  }
  std::vector<std::string> completions() {
    std::vector<std::string> found;
    for (const std::string& call : world.log.take())
      if (call.rfind("completeCommand:", 0) == 0) found.push_back(call);
    return found;
  }
  std::string commandIdOf(size_t index) { return world.coordinator.submitted.at(index).commandId; }

  int64_t now = 100 * kFlowS;
  tolvex::test::ScopedFakeHttpClientFactory factory;
  ControllerWorld world;
  tolvex::TolvexDeviceInfo record;
  std::shared_ptr<FakeHttpJournal> journal;
  const std::vector<uint8_t> firmware = std::vector<uint8_t>(300, 0x11);
  const std::vector<uint8_t> web = std::vector<uint8_t>(200, 0x22);
};

TEST_F(UploadConfirmationFlowTest, StatusPollsEveryFourSecondsUntilTheNodeDecides) {
  CapturedLogLines log;
  const CommandResult taken = world.controller.uploadFirmwareData(resolved(), firmware, "fw.bin");
  ASSERT_TRUE(taken) << commandResultText(taken);
  const std::string requestId = commandResultText(taken);
  sendLastCommand();
  journal->requests.back().onProgress(150, 300);
  EXPECT_EQ(snapshot().progress, 35u);
  accept();

  // Accepted: the first pass of that tick polls at once, tips page first.
  auto s = snapshot();
  EXPECT_EQ(s.stage, "accepted");
  EXPECT_EQ(s.phase, "confirming");
  EXPECT_EQ(s.progress, 75u);
  EXPECT_EQ(s.message,
            "Firmware file accepted by device. Waiting up to 180s for the device to restart and "
            "confirm the update.");
  EXPECT_TRUE(world.controller.isDeviceUpdating(kFlowId));
  EXPECT_EQ(count("/updatetips.html"), 1u);
  EXPECT_EQ(count("/upload_info"), 0u);

  // Still pending: the next poll waits 4 s from the answer.
  answerPoll("upload_data=1");
  EXPECT_EQ(world.controller.pendingUploadConfirmation(requestId)->uploadStatus,
            UploadStatus::Pending);
  tickAt(now + 4 * kFlowS - 1);
  EXPECT_EQ(count("/updatetips.html"), 1u);
  tickAt(now + 1);
  EXPECT_EQ(count("/updatetips.html"), 2u);

  // A failed tips read leaves the status unknown and retries 4 s later.
  reply(find("/updatetips.html"), HttpResult::Unreachable);
  EXPECT_EQ(world.controller.pendingUploadConfirmation(requestId)->uploadStatus,
            UploadStatus::Unknown);
  tickAt(now + 4 * kFlowS);
  EXPECT_EQ(count("/updatetips.html"), 3u);
  const std::string longBody = std::string(kFirmwareConfirmed) + std::string(600, 'x');
  answerPoll(longBody);
  completions();
  world.controller.tick();

  EXPECT_THAT(completions(), ::testing::ElementsAre("completeCommand:" + commandIdOf(0) +
                                                    ":Success:Firmware update confirmed."));
  s = snapshot();
  EXPECT_EQ(s.stage, "completed");
  EXPECT_EQ(s.result, "success");
  EXPECT_FALSE(world.controller.isDeviceUpdating(kFlowId));
  // The poll line shows 512 characters of the body.
  bool logged = false;
  for (const nlohmann::json& r : structuredRecords(log)) {
    const std::string message = r.value("message", "");
    if (message.find("Firmware upload status poll requestId=" + requestId) == std::string::npos ||
        message.find("parsed=success") == std::string::npos)
      continue;
    logged = true;
    EXPECT_NE(message.find(" body='" + longBody.substr(0, 512) + "'"), std::string::npos);
  }
  EXPECT_TRUE(logged);
}

TEST_F(UploadConfirmationFlowTest, DecisionsAndExpiry) {
  struct Row {
    const char* name;
    bool quiet;
    const char* status;      // answered to the first poll, or nullptr
    const char* newVersion;  // what the node reports after the poll, or nullptr
    int64_t reappearAfter;   // seconds after acceptance, or -1
    int64_t decideAfter;     // seconds after acceptance of the pass that decides
    const char* completion;
  };
  const Row rows[] = {
      {"status failure", false, "upload_data=1&d_fwuploadflag=2", nullptr, -1, 0,
       "Failure:Firmware update failed according to the device upload status."},
      {"new version", false, "upload_data=1", "1.3.0", -1, 0, "Success:Firmware update confirmed."},
      {"version differing in blanks only", false, nullptr, " 1.2. 0", -1, 180,
       "PartialSuccess:Firmware file was accepted, but the final state could not be confirmed. "
       "The update may still have worked."},
      {"quiet, decided not before 10 s", true, kFirmwareConfirmed, nullptr, -1, 10,
       "Success:Firmware update confirmed."},
      {"found at a new address after 5 s", false, nullptr, nullptr, 5, 15,
       "PartialSuccess:Firmware file was accepted, but the final state could not be confirmed. "
       "The update may still have worked."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    record.firmwareVersion = "1.2.0";
    const CommandResult taken =
        row.quiet ? world.controller.uploadFirmwareDataQuiet(resolved(), firmware, "fw.bin")
                  : world.controller.uploadFirmwareData(resolved(), firmware, "fw.bin");
    ASSERT_TRUE(taken);
    sendLastCommand();
    const std::string commandId = world.coordinator.submitted.back().commandId;
    accept();
    const int64_t acceptedAt = now;
    if (row.status) answerPoll(row.status);
    if (row.newVersion) {
      auto lock = world.managers.unified.lock();
      record.firmwareVersion = row.newVersion;
    }
    if (row.reappearAfter >= 0) {
      now = acceptedAt + row.reappearAfter * kFlowS;
      world.managers.tolvex.notifyDeviceIpChanged(kFlowUuid, kNodeIp, kNodeIp);
    }
    completions();
    if (row.decideAfter > 0) {
      tickAt(acceptedAt + row.decideAfter * kFlowS - 1);
      EXPECT_TRUE(completions().empty());
    }
    tickAt(acceptedAt + row.decideAfter * kFlowS);
    EXPECT_THAT(completions(),
                ::testing::ElementsAre("completeCommand:" + commandId + ":" + row.completion));
    EXPECT_EQ(snapshot().stage, "completed");
    EXPECT_FALSE(world.controller.isCommunicationPaused());
    // Polls still unanswered belong to nothing now.
    journal->requests.clear();
    now += 100 * kFlowS;
  }
}

TEST_F(UploadConfirmationFlowTest, CombinedUploadChainsTheWebHalfAfterTheFirmwareSettles) {
  const CommandResult taken = world.controller.uploadFirmwareAndWebInterface(
      resolved(), firmware, "fw.bin", web, "web.bin", std::nullopt);
  ASSERT_TRUE(taken) << commandResultText(taken);
  const std::string requestId = commandResultText(taken);
  EXPECT_EQ(world.coordinator.requests, std::vector<std::string>{"open:" + requestId});
  EXPECT_EQ(snapshot().kind, "upgrade");
  sendLastCommand();
  accept();
  EXPECT_EQ(snapshot().kind, "firmware");
  EXPECT_EQ(snapshot().phase, "confirming");

  // A changed version alone does not confirm a chained firmware half, also once the quiet
  // upload's first 10 s are over.
  {
    auto lock = world.managers.unified.lock();
    record.firmwareVersion = "1.3.0";
  }
  completions();
  tickAt(now + 10 * kFlowS);
  EXPECT_TRUE(completions().empty());
  EXPECT_EQ(snapshot().phase, "confirming");

  answerPoll(kFirmwareConfirmed);
  const int64_t confirmedAt = now;
  world.controller.tick();
  // Settling: the firmware command stays open until the web half starts.
  EXPECT_TRUE(completions().empty());
  EXPECT_EQ(snapshot().phase, "settling");
  EXPECT_EQ(snapshot().message, kSettling);
  EXPECT_TRUE(world.controller.isDeviceUpdating(kFlowId));
  EXPECT_EQ(world.coordinator.requests.size(), 1u);

  tickAt(confirmedAt + 30 * kFlowS - 1);
  EXPECT_EQ(world.coordinator.submitted.size(), 1u);
  tickAt(confirmedAt + 30 * kFlowS);
  ASSERT_EQ(world.coordinator.submitted.size(), 2u);
  EXPECT_THAT(completions(), ::testing::ElementsAre("completeCommand:" + commandIdOf(0) +
                                                    ":Success:Firmware update confirmed."));
  EXPECT_EQ(world.coordinator.requests.back(), "close:" + requestId);
  EXPECT_EQ(world.coordinator.submitted[1].requestId, requestId);
  EXPECT_EQ(snapshot().phase, "web_uploading");
  sendLastCommand();
  ASSERT_FALSE(journal->requests.back().parts.empty());
  EXPECT_EQ(journal->requests.back().parts[0].filename, "web.bin");
  EXPECT_EQ(journal->requests.back().parts[0].data, web);
  accept();
  EXPECT_EQ(snapshot().kind, "web");
  EXPECT_EQ(snapshot().phase, "web_confirming");

  answerPoll("upload_data=1&d_webuploadflag=1");
  tickAt(now + 10 * kFlowS);
  EXPECT_THAT(completions(), ::testing::ElementsAre("completeCommand:" + commandIdOf(1) +
                                                    ":Success:Web interface update confirmed."));
  EXPECT_EQ(snapshot().result, "success");
  EXPECT_FALSE(world.controller.isCommunicationPaused());
}

TEST_F(UploadConfirmationFlowTest, WebHalfThatCannotStartFailsTheFirmwareCommand) {
  struct Row {
    const char* name;
    bool emptyWebImage;  // the runner refuses it
    bool nodeGone;
    int64_t decideAfter;  // seconds after the firmware confirmation
    const char* message;
  };
  const Row rows[] = {
      {"refused by the runner", true, false, 30,
       "Firmware update confirmed, but the web interface upload could not be started at the "
       "device's current address."},
      {"node not back in time", false, true, 210,
       "Firmware update confirmed, but the web interface upload could not be started because "
       "the device did not reappear at a reachable address in time."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!world.managers.tolvex.hasDevice(kNodeIp)) {
      world.managers.tolvex.addDevice(kNodeIp, 80, "");
      journal = FakeTolvexHttpClient::lastJournal();
    }
    world.coordinator.requests.clear();
    const CommandResult taken = world.controller.uploadFirmwareAndWebInterface(
        resolved(), firmware, "fw.bin", row.emptyWebImage ? std::vector<uint8_t>{} : web, "web.bin",
        std::nullopt);
    ASSERT_TRUE(taken);
    const std::string requestId = commandResultText(taken);
    sendLastCommand();
    const std::string commandId = world.coordinator.submitted.back().commandId;
    accept();
    answerPoll(kFirmwareConfirmed);
    tickAt(now + 10 * kFlowS);  // a quiet upload is decided after its first 10 s
    const int64_t confirmedAt = now;
    if (row.nodeGone) world.managers.tolvex.removeDevice(kNodeIp);
    completions();
    tickAt(confirmedAt + row.decideAfter * kFlowS - 1);
    EXPECT_TRUE(completions().empty());
    tickAt(confirmedAt + row.decideAfter * kFlowS);
    EXPECT_THAT(completions(),
                ::testing::ElementsAre("completeCommand:" + commandId + ":Failure:" + row.message));
    EXPECT_EQ(world.coordinator.requests.back(), "close:" + requestId);
    const auto s = snapshot();
    EXPECT_EQ(s.result, "failure");
    EXPECT_EQ(s.message, row.message);
    EXPECT_FALSE(world.controller.pendingWebInterfaceUpload(requestId)->firmwareConfirmed);
    world.controller.onRequestCompleted({requestId, RequestStatus::Failed, row.message});
    world.controller.tick();
    EXPECT_FALSE(world.controller.isCommunicationPaused());
    now += 100 * kFlowS;
  }
}

TEST_F(UploadConfirmationFlowTest, CombinedUploadWhoseFirmwareHalfIsRefusedLeavesNothingOpen) {
  const CommandResult taken = world.controller.uploadFirmwareAndWebInterface(
      resolved(), {}, "fw.bin", web, "web.bin", std::string("batch"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), CommandError(DeviceError::InvalidParameter));
  ASSERT_EQ(world.coordinator.requests.size(), 2u);
  EXPECT_EQ(world.coordinator.requests[1].rfind("close:", 0), 0u);
  const std::string requestId = world.coordinator.requests[1].substr(6);
  EXPECT_FALSE(world.controller.pendingWebInterfaceUpload(requestId));
  EXPECT_FALSE(world.controller.uploadRequest(requestId));
  EXPECT_FALSE(world.controller.isCommunicationPaused());
}

TEST_F(UploadConfirmationFlowTest, NoEndpointDemandWhilePausedOrUpdating) {
  using tolvex::EndpointDemandPriority;
  using tolvex::TolvexEndpoint;
  const std::vector<TolvexEndpoint> pages = {TolvexEndpoint::Settings};
  const auto demand = [&] {
    return world.managers.tolvex.demandCount(kNodeIp, TolvexEndpoint::Settings,
                                             EndpointDemandPriority::Normal);
  };
  ASSERT_TRUE(world.controller.beginQuietUpdateSession("k"));
  EXPECT_FALSE(world.controller.requestTolvexEndpoints(kFlowId, pages, EndpointDemandPriority::Normal));
  EXPECT_EQ(demand(), 0);
  ASSERT_TRUE(world.controller.abortFirmwareUpdateSession("k"));
  world.controller.tick();

  EXPECT_TRUE(world.controller.requestTolvexEndpoints(kFlowId, pages, EndpointDemandPriority::Normal));
  EXPECT_EQ(demand(), 1);
  // An upload waiting for its confirmation: the node is not asked for pages meanwhile.
  ASSERT_TRUE(world.controller.uploadFirmwareData(resolved(), firmware, "fw.bin"));
  sendLastCommand();
  accept();
  EXPECT_FALSE(world.controller.requestTolvexEndpoints(kFlowId, pages, EndpointDemandPriority::Normal));
  EXPECT_EQ(demand(), 1);
}

}  // namespace
