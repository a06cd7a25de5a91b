#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "CapturedLogLines.h"
#include "CommandCoordinator.h"
#include "CoordinatorTestSupport.h"
#include "FakeTolvexHttpClient.h"
#include "StructuredLogRecords.h"
#include "TolvexDevice.h"
#include "TolvexUploadFile.h"
#include "TolvexUploadRunner.h"
#include "UnifiedDevice.h"

namespace {

using mx::test::CapturedLogLines;
using mx::test::RecordingObserver;
using mx::test::TestClocks;
using ::testing::ElementsAre;
using tolvex::HttpResult;
using tolvex::test::FakeHttpJournal;
using tolvex::test::FakeTolvexHttpClient;
using Kind = CommandCheckResult::Kind;
using Bytes = std::vector<uint8_t>;

constexpr Uuid kUploadUuid = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x40, 0x61,
                              0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
constexpr const char* kId = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";

struct Handover {
  std::string deviceId;
  DevicePropertyType property;
  std::string requestId;
  std::string commandId;
  HttpResult result;
  std::string fileName;
};

class TolvexUploadRunnerTest : public ::testing::Test {
 protected:
  TolvexUploadRunnerTest() {
    coordinator.addObserver(&observer);
    client->setTimeout(32000);
    journal = FakeTolvexHttpClient::lastJournal();
    journal->timeouts.clear();
    TolvexRunnerCallbacks callbacks;
    callbacks.onUploadProgress = [this](const std::string& id, uint64_t done, uint64_t total) {
      progress.push_back(id + " " + std::to_string(done) + "/" + std::to_string(total));
    };
    callbacks.onUploadAwaitingConfirmation =
        [this](const std::string& deviceId, DevicePropertyType property,
               const std::string& requestId, const std::string& commandId, HttpResult result,
               const std::string& name) {
          handovers.push_back({deviceId, property, requestId, commandId, result, name});
        };
    runner.setCallbacks(std::move(callbacks));
  }

  ResolvedDevice device(bool withClient = true) {
    ResolvedDevice d;
    d.deviceId = kId;
    d.unifiedDevice = &unified;
    if (withClient) d.tolvexDevice = client;
    return d;
  }
  // Finishes the one upload as the node client would, progress first.
  void finish(HttpResult raw, std::optional<std::pair<uint64_t, uint64_t>> step = std::nullopt) {
    ASSERT_EQ(journal->requests.size(), 1u);
    if (step) journal->requests[0].onProgress(step->first, step->second);
    ASSERT_TRUE(journal->complete(0, raw));
    client->dispatchHttpCompletions();
  }
  std::string lastResult() {
    if (observer.results.empty()) return "none";
    return std::string(checkKindName(observer.results.back().kind)) + " " +
           observer.results.back().message;
  }

  tolvex::test::ScopedFakeHttpClientFactory factory;
  std::shared_ptr<tolvex::TolvexDevice> client =
      std::make_shared<tolvex::TolvexDevice>("10.0.0.7", 80, "");
  std::shared_ptr<FakeHttpJournal> journal;
  UnifiedDevice unified{
      UnifiedDeviceId(kUploadUuid, IPv4::fromOctets(10, 0, 0, 7), RdmUid(), AcnCid{})};
  TestClocks clocks;
  CommandCoordinator coordinator{clocks.wallClock(), clocks.steadyClock()};
  RecordingObserver observer;
  TolvexUploadRunner runner{coordinator};
  std::vector<std::string> progress;
  std::vector<Handover> handovers;
};

TEST_F(TolvexUploadRunnerTest, RefusedImagesReachNoNode) {
  using Op = std::function<CommandResult(TolvexUploadRunner&, const ResolvedDevice&)>;
  struct Row {
    const char* name;
    Op op;
    CommandError error;
    std::string warning;
  };
  const std::string invalidFirmware = std::string("Invalid firmware file for device ") + kId;
  const std::vector<Row> rows = {
      {"no file",
       [](TolvexUploadRunner& r, const ResolvedDevice& d) {
         return r.uploadFirmware(d, nullptr, std::nullopt);
       },
       DeviceError::InvalidParameter, invalidFirmware},
      {"empty file",
       [](TolvexUploadRunner& r, const ResolvedDevice& d) {
         return r.uploadFirmware(d,
                                 std::make_shared<mx::core::TolvexUploadFile>(
                                     mx::core::TolvexUploadFile{"", "fw.bin", 0}),
                                 std::nullopt);
       },
       DeviceError::InvalidParameter, invalidFirmware},
      {"nameless file",
       [](TolvexUploadRunner& r, const ResolvedDevice& d) {
         return r.uploadWebInterface(d,
                                     std::make_shared<mx::core::TolvexUploadFile>(
                                         mx::core::TolvexUploadFile{"", "\"\\", 9}),
                                     std::nullopt);
       },
       DeviceError::InvalidParameter, std::string("Invalid web interface file for device ") + kId},
      {"no firmware bytes",
       [](TolvexUploadRunner& r, const ResolvedDevice& d) {
         return r.uploadFirmwareBytes(d, {}, "fw.bin", std::nullopt, {});
       },
       DeviceError::InvalidParameter, "Empty firmware data"},
      {"no web bytes",
       [](TolvexUploadRunner& r, const ResolvedDevice& d) {
         return r.uploadWebInterfaceBytesNoCallback(d, {}, "web.bin", std::nullopt);
       },
       DeviceError::InvalidParameter, "Empty web interface data"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CapturedLogLines log;
    const CommandResult result = row.op(runner, device());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.error);
    const auto records = mx::test::structuredRecords(log, row.warning);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value("device_id", ""), kId);
  }
  // No client: refused without a word.
  CapturedLogLines log;
  const CommandResult result =
      runner.uploadFirmwareBytes(device(false), {1}, "a", std::nullopt, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CommandError(DeviceError::Unsupported));
  EXPECT_TRUE(mx::test::structuredRecords(log).empty());
  EXPECT_TRUE(journal->requests.empty());
  EXPECT_TRUE(observer.results.empty());
}

TEST_F(TolvexUploadRunnerTest, ImageGoesAsTheNodesFormUnderARaisedLimit) {
  const Bytes image(1000, 0xAB);
  const CommandResult submitted =
      runner.uploadFirmwareBytes(device(), image, "fw\"\\1.bin\x01tail", std::string("R1"), {});
  ASSERT_TRUE(submitted);
  EXPECT_EQ(commandResultText(submitted), "R1");
  ASSERT_EQ(journal->requests.size(), 1u);
  const auto& request = journal->requests[0];
  EXPECT_EQ(request.method, "UPLOAD");
  EXPECT_EQ(request.url.substr(request.url.rfind('/')), "/upload.cgi");
  ASSERT_EQ(request.parts.size(), 2u);
  EXPECT_EQ(request.parts[0].name, "webUpgradeFile");
  // The quote, the backslash and the control character are gone, as from any device text.
  EXPECT_EQ(request.parts[0].filename, "fw1.bintail");
  EXPECT_EQ(request.parts[0].contentType, "application/octet-stream");
  EXPECT_EQ(request.parts[0].data, image);
  EXPECT_EQ(request.parts[1].name, "uploadfile");
  EXPECT_EQ(request.parts[1].filename, "");
  EXPECT_EQ(request.parts[1].contentType, "text/plain");
  EXPECT_EQ(std::string(request.parts[1].data.begin(), request.parts[1].data.end()),
            "Start Upgrade");
  EXPECT_THAT(journal->timeouts, ElementsAre(120000u));
  finish(HttpResult::Success, std::pair<uint64_t, uint64_t>{1000, 1000});
  // The client's own limit comes back, not a fixed one.
  EXPECT_THAT(journal->timeouts, ElementsAre(120000u, 32000u));
  EXPECT_THAT(progress, ElementsAre("R1 1000/1000"));
  ASSERT_EQ(handovers.size(), 1u);
  EXPECT_EQ(handovers[0].deviceId, kId);
  EXPECT_EQ(handovers[0].property, DevicePropertyType::tolvexFirmwareUpdate);
  EXPECT_EQ(handovers[0].requestId, "R1");
  EXPECT_EQ(handovers[0].result, HttpResult::Success);
  EXPECT_EQ(handovers[0].fileName, "fw1.bintail");
  // Accepted: the command waits for the controller to confirm it.
  EXPECT_TRUE(observer.results.empty());
  EXPECT_TRUE(coordinator.completeCommand(handovers[0].commandId,
                                          CommandCheckResult{Kind::Success, {}, {}, "ok"}));
}

TEST_F(TolvexUploadRunnerTest, ResultIsNormalisedByWhetherEveryByteWasSent) {
  struct Row {
    const char* name;
    HttpResult raw;
    std::optional<std::pair<uint64_t, uint64_t>> step;
    std::optional<HttpResult> handedOver;
    std::string failure;
  };
  using P = std::pair<uint64_t, uint64_t>;
  const std::vector<Row> rows = {
      {"dropped after the last byte", HttpResult::Unreachable, P{200, 200}, HttpResult::Timeout,
       ""},
      {"dropped halfway", HttpResult::Unreachable, P{100, 200}, std::nullopt,
       "Failure Firmware upload failed: Unable to reach the device"},
      {"a total of 0 sets nothing", HttpResult::Unreachable, P{0, 0}, std::nullopt,
       "Failure Firmware upload failed: Unable to reach the device"},
      {"no answer in time", HttpResult::Timeout, std::nullopt, HttpResult::Timeout, ""},
      {"no upload page", HttpResult::NotFound, P{200, 200}, std::nullopt,
       "Failure Firmware upload failed: Endpoint not found (device may not support this "
       "feature)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    journal->requests.clear();
    handovers.clear();
    observer.results.clear();
    CapturedLogLines log;
    ASSERT_TRUE(
        runner.uploadFirmwareBytesNoCallback(device(), Bytes(200, 1), "fw.bin", std::nullopt));
    finish(row.raw, row.step);
    if (row.handedOver) {
      ASSERT_EQ(handovers.size(), 1u);
      EXPECT_EQ(handovers[0].result, *row.handedOver);
      EXPECT_FALSE(log.linesWith("timed out after upload for").empty());
      coordinator.completeCommand(handovers[0].commandId,
                                  CommandCheckResult{Kind::Success, {}, {}, ""});
    } else {
      EXPECT_TRUE(handovers.empty());
      EXPECT_EQ(lastResult(), row.failure);
    }
    EXPECT_EQ(log.linesWith("Firmware upload completion for").size(), 1u);
  }
}

TEST_F(TolvexUploadRunnerTest, WithoutAHandoverATimeoutEndsTheCommandAndAnAcceptanceWaits) {
  TolvexUploadRunner bare{coordinator};
  std::vector<CommandCheckResult> finished;
  ASSERT_TRUE(bare.uploadWebInterfaceBytes(
      device(), Bytes(10, 1), "web.bin", std::nullopt,
      [&](const CommandCheckResult& result) { finished.push_back(result); }));
  finish(HttpResult::Timeout);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].kind, Kind::Timeout);
  EXPECT_EQ(finished[0].message, "Web interface upload failed: Device response timeout");

  // Accepted and never confirmed: the coordinator ends it at the deadline, transfer limit plus
  // the confirmation window, and the completion hears of it once.
  journal->requests.clear();
  finished.clear();
  ASSERT_TRUE(
      bare.uploadFirmwareBytes(device(), Bytes(10, 1), "fw.bin", std::nullopt,
                               [&](const CommandCheckResult& r) { finished.push_back(r); }));
  finish(HttpResult::Success);
  clocks.advanceMs(TolvexUploadRunner::kUploadDeadlineMs - 1);
  coordinator.checkTimeouts();
  EXPECT_TRUE(finished.empty());
  clocks.advanceMs(1);
  coordinator.checkTimeouts();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].kind, Kind::Timeout);
  coordinator.checkTimeouts();
  EXPECT_EQ(finished.size(), 1u);
}

TEST_F(TolvexUploadRunnerTest, SpooledFileLivesUntilTheExchangeEnds) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("mx-upload-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".bin");
  { std::ofstream(path, std::ios::binary) << "image"; }
  // As the upload route hands it over: the last holder's release deletes the spool file.
  auto file = std::shared_ptr<const mx::core::TolvexUploadFile>(
      new mx::core::TolvexUploadFile{path, "web.bin", 5}, [](const mx::core::TolvexUploadFile* f) {
        std::error_code ignored;
        std::filesystem::remove(f->path, ignored);
        delete f;
      });
  ASSERT_TRUE(runner.uploadWebInterface(device(), std::move(file), std::nullopt));
  ASSERT_EQ(journal->requests.size(), 1u);
  EXPECT_EQ(journal->requests[0].parts[0].filePath, path);
  EXPECT_TRUE(std::filesystem::exists(path));
  finish(HttpResult::DeviceError);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(lastResult(), "Failure Web interface upload failed: Device internal error");
  EXPECT_THAT(journal->timeouts, ElementsAre(120000u, 32000u));
}

}  // namespace
