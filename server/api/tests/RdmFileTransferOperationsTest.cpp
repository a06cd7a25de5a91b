// The RDM file-transfer operations over the real file-transfer client and a device's real
// responder, reached through the exchange and the response listener.

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DeviceNotFoundError.h"
#include "E137_4Client.h"
#include "RdmFtcTestWorld.h"

namespace {

using E137_4::FTC_CAP_DOWNLOADABLE;
using E137_4::FTC_CAP_WRITABLE;
using mx::test::ftcFile;
using mx::test::FtcWorld;
using mx::test::FtcWorldOptions;
using nlohmann::json;

constexpr uint32_t kBoth = FTC_CAP_WRITABLE | FTC_CAP_DOWNLOADABLE;

std::vector<uint8_t> pattern(size_t size, uint8_t seed = 3) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 29 + (i >> 7));
  return bytes;
}

// 2024-05-01 12:00:00 UTC in 100-ns ticks.
constexpr int64_t kMay1Noon = 1714564800LL * 10'000'000;

void fixWallClock(FtcWorld& world, int64_t ticks) {
  mx::core::RdmExchangeTiming timing;
  timing.wallTicks = [ticks] { return ticks; };
  world.api->setRdmExchangeTiming(timing);
}

std::string cancelReply(FtcWorld& world, const std::string& id = FtcWorld::kId) {
  return world.api->deviceDeviceIdRdmFtcCancelPost(id).dump();
}

TEST(RdmFileTransferOperationsTest, ListsTheDevicesFilesInItsOrder) {
  FtcWorld world;
  for (uint8_t id = 1; id <= 11; ++id) {
    auto file = ftcFile(id, id == 3 ? FTC_CAP_WRITABLE : kBoth, id == 11 ? "Last" : "File", "cfg");
    file.downloadSize = id * 100u;
    world.responder.ftc().files.push_back(file);
  }
  world.responder.ftc().timing.downloadBlockSize = 200;
  const json reply = world.api->deviceDeviceIdRdmFtcFilesGet(FtcWorld::kId);
  ASSERT_EQ(reply["files"].size(), 11u);
  EXPECT_EQ(reply["truncated"], false);
  EXPECT_EQ(reply["files"][0].dump(),
            R"({"capabilities":3,"description":"File","downloadBlockSize":200,)"
            R"("downloadSize":100,"downloadable":true,"fileId":1,"suffix":"cfg","writable":true})");
  EXPECT_EQ(reply["files"][2].dump(),
            R"({"capabilities":1,"description":"File","downloadBlockSize":0,)"
            R"("downloadSize":0,"downloadable":false,"fileId":3,"suffix":"cfg","writable":true})");
  EXPECT_EQ(reply["files"][10]["fileId"], 11);
  EXPECT_EQ(reply["files"][10]["description"], "Last");
  EXPECT_EQ(cancelReply(world), R"({"cancelRequested":false})") << "a list is no transfer";
}

TEST(RdmFileTransferOperationsTest, AListCutAfterSixtyFourPagesIsTruncated) {
  FtcWorld world;
  for (int i = 0; i < 330; ++i) {
    world.responder.ftc().files.push_back(ftcFile(uint8_t(i % 254 + 1), FTC_CAP_WRITABLE, "F"));
  }
  const json reply = world.api->deviceDeviceIdRdmFtcFilesGet(FtcWorld::kId);
  EXPECT_EQ(reply["files"].size(), 320u);
  EXPECT_EQ(reply["truncated"], true);
}

TEST(RdmFileTransferOperationsTest, UploadCommitsTheBytesAndReportsProgress) {
  for (const bool publisher : {true, false}) {
    SCOPED_TRACE(publisher ? "with a publisher" : "without a publisher");
    FtcWorld world;
    world.responder.ftc().files = {ftcFile(1, kBoth, "A"), ftcFile(5, kBoth, "Show file")};
    std::vector<uint8_t> committed;
    uint8_t committedId = 0;
    world.responder.ftc().commitUpload = [&](uint8_t id, std::span<const uint8_t> data, uint16_t) {
      committedId = id;
      committed.assign(data.begin(), data.end());
      return E137_4::CommitResult{true, false, 0, 0, 0};
    };
    if (publisher) world.recordProgress();
    const auto content = pattern(1000);
    const json reply = world.api->deviceDeviceIdRdmFtcFileUploadPost(FtcWorld::kId, 5, content);
    EXPECT_EQ(reply.dump(),
              json({{"status", "ok"}, {"fileId", 5}, {"size", 1000}, {"crc16", ftcCrc16(content)}})
                  .dump());
    EXPECT_EQ(committedId, 5);
    EXPECT_EQ(committed, content);
    EXPECT_EQ(cancelReply(world), R"({"cancelRequested":false})") << "the record is cleared";

    const auto documents = world.progress();
    if (!publisher) {
      EXPECT_TRUE(documents.empty());
      continue;
    }
    ASSERT_FALSE(documents.empty());
    std::vector<std::string> phases;
    for (const json& document : documents) {
      EXPECT_EQ(document["deviceId"], FtcWorld::kId);
      EXPECT_EQ(document["direction"], "upload");
      EXPECT_EQ(document["fileId"], 5);
      EXPECT_EQ(document["total"], 1000);
      EXPECT_TRUE(document.contains("estimatedRemainingMs"));
      if (document.contains("phase") && (phases.empty() || phases.back() != document["phase"])) {
        phases.push_back(document["phase"]);
      }
    }
    EXPECT_NE(std::find(phases.begin(), phases.end(), "transfer"), phases.end());
    EXPECT_EQ(documents.back()["transferred"], 1000);
  }
}

TEST(RdmFileTransferOperationsTest, DownloadReturnsTheBytesUnderADeviceAndFileName) {
  struct Row {
    const char* what;
    FtcWorldOptions options;
    uint8_t fileId;
    std::string name;
  };
  const std::vector<Row> rows = {
      {"the named device's listed file",
       {.deviceName = "Stage Left #2"},
       3,
       "Stage_Left_2-FTCFile3-config_rev_2_1-20240501T120000Z.txt"},
      {"without a name, the device id",
       {},
       3,
       "0a1b2c3d_4e5f_4061_8293_a4b5c6d7e8f9-FTCFile3-config_rev_2_1-20240501T120000Z.txt"},
      {"without a device record, the device id",
       {.uiRecord = false},
       3,
       "0a1b2c3d_4e5f_4061_8293_a4b5c6d7e8f9-FTCFile3-config_rev_2_1-20240501T120000Z.txt"},
      {"a file the list does not hold",
       {.deviceName = "Stage Left #2"},
       0,
       "Stage_Left_2-FTCFile0-File-20240501T120000Z.bin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FtcWorld world(row.options);
    // One file: id 0 names it on the device, yet the list shows it as 3.
    world.responder.ftc().files = {ftcFile(3, kBoth, "config rev 2.1", "txt")};
    const auto content = pattern(700);
    world.responder.ftc().loadDownload = [&](uint8_t, std::vector<uint8_t>& out) {
      out = content;
      return true;
    };
    world.recordProgress();
    fixWallClock(world, kMay1Noon + 9'999'999);
    std::vector<uint8_t> bytes;
    std::string name;
    const std::vector<uint8_t> key;
    world.api->deviceDeviceIdRdmFtcFileDownloadGet(FtcWorld::kId, row.fileId, key, bytes, name);
    EXPECT_EQ(bytes, content);
    EXPECT_EQ(name, row.name);
    const auto documents = world.progress();
    ASSERT_FALSE(documents.empty());
    for (const json& document : documents) EXPECT_EQ(document["direction"], "download");
    EXPECT_EQ(cancelReply(world), R"({"cancelRequested":false})");
  }
}

TEST(RdmFileTransferOperationsTest, ProgressDocumentsCarryOnlyWhatTheReportHolds) {
  E137_4::TransferProgress full;
  full.fileId = 4;
  full.transferred = 448;
  full.total = 1000;
  full.phase = "inter-packet-delay";
  full.waitMs = 25;
  full.timing = {224, 10, 25, 4096, 50, 75};
  full.estimatedRemainingMs = 300;
  E137_4::TransferProgress bare = full;
  bare.phase.clear();
  bare.waitMs = 0;
  bare.timing.blockSize = 0;
  const std::vector<std::pair<E137_4::TransferProgress, std::string>> rows = {
      {full, R"({"deviceId":"d","direction":"upload","estimatedRemainingMs":300,"fileId":4,)"
             R"("phase":"inter-packet-delay","timing":{"accumulatedByteCount":4096,)"
             R"("accumulatedByteDelayMs":50,"blockSize":224,"initialDelayMs":10,)"
             R"("interPacketDelayMs":25,"validationDelayMs":75},"total":1000,"transferred":448,)"
             R"("waitMs":25})"},
      {bare, R"({"deviceId":"d","direction":"upload","estimatedRemainingMs":300,"fileId":4,)"
             R"("total":1000,"transferred":448})"},
  };
  FtcWorld world;
  world.api->ftcProgressToJson("d", "upload", full);  // no publisher yet: nothing
  world.recordProgress();
  for (const auto& [progress, expected] : rows) {
    world.api->ftcProgressToJson("d", "upload", progress);
  }
  const auto documents = world.progress();
  ASSERT_EQ(documents.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(documents[i].dump(), rows[i].second);
}

TEST(RdmFileTransferOperationsTest, FailuresPassOnAndEveryExitFreesTheTransfer) {
  enum Op { List, Upload, Download };
  struct Row {
    const char* what;
    FtcWorldOptions options;
    std::string id;
    std::string error;
    bool sends;  // whether any RDM request went out
    std::function<void(FtcWorld&)> setup = {};
    std::string downloadError = "";  // when the download fails otherwise
    bool listSucceeds = false;
  };
  const std::string unknown = FtcWorld::kUnknownId;
  const std::vector<Row> rows = {
      {"an unknown device", {}, unknown, "Device not found: " + unknown, false},
      {"no network managers", {.managers = false}, FtcWorld::kId, "RDM FTC is unavailable", false},
      {"no RDM record",
       {.rdmRecord = false},
       FtcWorld::kId,
       "Device does not expose an RDM UID",
       false},
      {"RDM mode disabled: the client hears nothing",
       {},
       FtcWorld::kId,
       "",
       false,
       [](FtcWorld& w) { w.managers.writer.setMode(ProtocolMode::Disabled); }},
      {"the device reports write protection",
       {},
       FtcWorld::kId,
       E137_4::ftcStatusText(E137_4::FTC_STATUS_WRITE_PROTECTED),
       true,
       [](FtcWorld& w) {
         w.responder.ftc().files[0].writeProtected = true;
         w.responder.ftc().files[0].downloadAvailable = false;
       },
       E137_4::ftcStatusText(E137_4::FTC_STATUS_FILE_UNAVAILABLE),
       true},
      {"a device without file transfer",
       {},
       FtcWorld::kId,
       "Device does not support RDM file transfer (it answered FTC_FILELIST with UNKNOWN_PID)",
       true,
       [](FtcWorld& w) {
         w.responder.blockPids({rdm::FTC_FILELIST, rdm::FTC_INITIATE, rdm::FTC_TRANSFER_UPLOAD,
                                rdm::FTC_TRANSFER_DOWNLOAD, rdm::FTC_COMMIT, rdm::FTC_CANCEL});
       },
       "",
       false},
  };
  for (const Row& row : rows) {
    for (const Op op : {List, Upload, Download}) {
      SCOPED_TRACE(std::string(row.what) + " / op " + std::to_string(op));
      FtcWorld world(row.options);
      world.responder.ftc().files = {ftcFile(1, kBoth, "A")};
      if (row.setup) row.setup(world);
      std::string error = "<none>";
      try {
        std::vector<uint8_t> bytes;
        std::string name;
        if (op == List) world.api->deviceDeviceIdRdmFtcFilesGet(row.id);
        if (op == Upload) world.api->deviceDeviceIdRdmFtcFileUploadPost(row.id, 1, pattern(100));
        if (op == Download) {
          world.api->deviceDeviceIdRdmFtcFileDownloadGet(row.id, 1, {}, bytes, name);
        }
      } catch (const mx::core::DeviceNotFoundError& e) {
        error = e.what();
      } catch (const std::invalid_argument& e) {
        error = std::string("invalid: ") + e.what();
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (row.listSucceeds && op == List) {  // the protection is no list error
        EXPECT_EQ(error, "<none>");
      } else if (row.error.empty()) {
        EXPECT_NE(error, "<none>");
      } else if (row.error.starts_with("Device does not support") && op == Upload) {
        // The upload's first request is the initiate.
        EXPECT_EQ(error,
                  "invalid: Device does not support RDM file transfer (it answered "
                  "FTC_INITIATE with UNKNOWN_PID)");
      } else if (row.error.starts_with("Device does not")) {
        EXPECT_EQ(error, "invalid: " + row.error);
      } else {
        EXPECT_EQ(error,
                  op == Download && !row.downloadError.empty() ? row.downloadError : row.error);
      }
      EXPECT_EQ(!world.managers.sent().empty(), row.sends);
      EXPECT_EQ(cancelReply(world), R"({"cancelRequested":false})");
      // The lock is free again: a list from another thread goes through.
      if (row.options.managers && row.options.rdmRecord && row.id == FtcWorld::kId) {
        world.managers.writer.setMode(ProtocolMode::Active);
        world.responder.blockPids({});
        auto list = std::async(std::launch::async, [&] {
          return world.api->deviceDeviceIdRdmFtcFilesGet(FtcWorld::kId);
        });
        ASSERT_EQ(list.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(list.get()["files"].size(), 1u);
      }
    }
  }
}

TEST(RdmFileTransferOperationsTest, ClientErrorsKeepTheirTypes) {
  FtcWorld world;
  world.responder.ftc().files = {ftcFile(1, kBoth, "A")};
  const std::vector<uint8_t> empty;
  EXPECT_THROW(
      {
        try {
          world.api->deviceDeviceIdRdmFtcFileUploadPost(FtcWorld::kId, 1, empty);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Upload file is empty");
          throw;
        }
      },
      std::invalid_argument);
  world.responder.ftc().files[0].writeProtected = true;
  EXPECT_THROW(world.api->deviceDeviceIdRdmFtcFileUploadPost(FtcWorld::kId, 1, pattern(10)),
               E137_4::DeviceReportedError);
}

// The transfer is slowed by the device's inter-packet delay, which the client really waits.
void slowUploads(FtcWorld& world) {
  world.responder.ftc().files = {ftcFile(1, kBoth, "A"), ftcFile(2, kBoth, "B")};
  world.responder.ftc().timing.uploadBlockSize = 64;
  world.responder.ftc().timing.interPacketDelayMs = 2;
  world.responder.ftc().commitUpload = [](uint8_t, std::span<const uint8_t>, uint16_t) {
    return E137_4::CommitResult{true, false, 0, 0, 0};
  };
}

TEST(RdmFileTransferOperationsTest, ACancelFromAnotherThreadEndsTheRunningUpload) {
  struct Row {
    const char* id;
    bool cancelled;
  };
  for (const Row& row : {Row{FtcWorld::kId, true}, Row{FtcWorld::kUnknownId, false}}) {
    SCOPED_TRACE(row.id);
    FtcWorld world;
    slowUploads(world);
    std::string reply;
    bool asked = false;
    world.api->setJsonPublisher([&](const json& document) {
      if (asked || document.value("phase", "") != "transfer") return;
      asked = true;
      std::thread([&] { reply = cancelReply(world, row.id); }).join();
    });
    std::string error = "<none>";
    try {
      world.api->deviceDeviceIdRdmFtcFileUploadPost(FtcWorld::kId, 1, pattern(2000));
    } catch (const E137_4::TransferCancelled& e) {
      error = e.what();
    }
    ASSERT_TRUE(asked);
    if (row.cancelled) {
      const json parsed = json::parse(reply);
      EXPECT_EQ(parsed["cancelRequested"], true);
      EXPECT_TRUE(parsed["sessionId"].is_number()) << reply;
      EXPECT_EQ(error, "FTC transfer cancelled");
      const auto pids = world.sentPids();
      EXPECT_NE(std::find(pids.begin(), pids.end(), "S1203"), pids.end()) << "FTC_CANCEL sent";
    } else {
      EXPECT_EQ(reply, R"({"cancelRequested":false})");
      EXPECT_EQ(error, "<none>");
    }
    EXPECT_EQ(cancelReply(world), R"({"cancelRequested":false})");
  }
}

TEST(RdmFileTransferOperationsTest, ACancelReachesAnUploadWhileAListWaitsForTheLock) {
  FtcWorld world;
  slowUploads(world);
  std::future<json> list;
  std::string reply;
  bool asked = false;
  world.api->setJsonPublisher([&](const json& document) {
    if (asked || document.value("phase", "") != "transfer") return;
    asked = true;
    list = std::async(std::launch::async,
                      [&] { return world.api->deviceDeviceIdRdmFtcFilesGet(FtcWorld::kId); });
    // Let the list reach the file-transfer lock; the cancel must not wait behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto cancel = std::async(std::launch::async, [&] { return cancelReply(world); });
    ASSERT_EQ(cancel.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    reply = cancel.get();
  });
  EXPECT_THROW(world.api->deviceDeviceIdRdmFtcFileUploadPost(FtcWorld::kId, 1, pattern(2000)),
               E137_4::TransferCancelled);
  ASSERT_TRUE(list.valid());
  ASSERT_EQ(list.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(list.get()["files"].size(), 2u);
  EXPECT_EQ(json::parse(reply)["cancelRequested"], true);
  // The list's requests all come after the upload's last.
  const auto pids = world.sentPids();
  const auto firstList = std::find(pids.begin(), pids.end(), "1204");
  const auto lastCancel = std::find(pids.rbegin(), pids.rend(), "S1203");
  ASSERT_NE(firstList, pids.end());
  ASSERT_NE(lastCancel, pids.rend());
  EXPECT_GT(firstList - pids.begin(), pids.rend() - lastCancel - 1);
}

TEST(RdmFileTransferOperationsTest, TwoUploadsRunInTurn) {
  FtcWorld world;
  slowUploads(world);
  std::vector<uint8_t> committedIds;
  world.responder.ftc().commitUpload = [&](uint8_t id, std::span<const uint8_t>, uint16_t) {
    committedIds.push_back(id);
    return E137_4::CommitResult{true, false, 0, 0, 0};
  };
  auto first = std::async(std::launch::async, [&] {
    return world.api->deviceDeviceIdRdmFtcFileUploadPost(FtcWorld::kId, 1, pattern(600, 1));
  });
  auto second = std::async(std::launch::async, [&] {
    return world.api->deviceDeviceIdRdmFtcFileUploadPost(FtcWorld::kId, 2, pattern(600, 2));
  });
  EXPECT_EQ(first.get()["status"], "ok");
  EXPECT_EQ(second.get()["status"], "ok");
  std::sort(committedIds.begin(), committedIds.end());
  EXPECT_EQ(committedIds, (std::vector<uint8_t>{1, 2}));
  // The device saw one whole session, then the other: opens and commits alternate.
  std::vector<std::string> sessions;
  for (const std::string& pid : world.sentPids()) {
    if (pid == "S1200" || pid == "S1202") sessions.push_back(pid);
  }
  std::vector<std::string> alternating;
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (alternating.empty() || alternating.back() != sessions[i])
      alternating.push_back(sessions[i]);
  }
  EXPECT_EQ(alternating, (std::vector<std::string>{"S1200", "S1202", "S1200", "S1202"}));
}

}  // namespace
