// The root device's file store under E1.37-4: round trips through the file-transfer client,
// the commit's switches and failures, and the refusals of folders and oversized files.

#include <gtest/gtest.h>

#include <fstream>

#include "CapturedLogLines.h"
#include "E137_4Client.h"
#include "FtcMessages.h"
#include "ResponderTestDevice.h"

namespace {

using namespace responder_test;
using nlohmann::json;

std::vector<uint8_t> readAll(const std::filesystem::path& path) {
  std::ifstream input(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

class FileTransferDevice : public ::testing::Test {
 protected:
  // Files: 1 "fw/image.bin" (no script), 2 commit refused, 3 read-only, 4 runs the script,
  // 5 names a folder.
  bool start(uint32_t maxBytes = 1024, const std::string& script = "") {
    store = device.folder / "ftc";
    std::filesystem::create_directories(store / "folder");
    return device.start(
        json{{"integration",
              {{"ip_request_file_path", (device.folder / "ip").string()},
               {"software_update_script_path", script}}},
             {"protocols",
              {{"rdm",
                {{"ftc",
                  {{"directory", store.string()},
                   {"upload_max_bytes", maxBytes},
                   {"files",
                    json::array({{{"file_id", 1},
                                  {"path", "fw/image.bin"},
                                  {"run_software_update_on_commit", false}},
                                 {{"file_id", 2}, {"path", "two.bin"}, {"commit_accept", false}},
                                 {{"file_id", 3}, {"path", "three.bin"}, {"writable", false}},
                                 {{"file_id", 4}, {"path", "four.bin"}},
                                 {{"file_id", 5}, {"path", "folder"}}})}}}}}}}});
  }
  E137_4::Client client() {
    return E137_4::Client(
        [this](rdm::RDMCommandClass cc, rdm::RDMParameterID pid,
               std::span<const uint8_t> data) -> std::optional<E137_4::ClientResponse> {
          std::array<uint8_t, rdm::RDM_FRAME_SIZE> buffer{};
          const auto request = controller.writeRequest(device.rootUid(), buffer, cc, pid, data);
          RdmFrame reply;
          RdmDispatchResult result;
          result.response = &reply;
          if (!device.app->rdmController().handleRequest(request, result, RdmTransport::ART_RDM) ||
              !result.ready) {
            return std::nullopt;
          }
          E137_4::ClientResponse response;
          response.responseType = reply.responseType();
          const auto pd = reply.parameterData();
          response.parameterData.assign(pd.begin(), pd.end());
          return response;
        },
        [](std::chrono::milliseconds) {});
  }
  uint32_t listedSize(uint8_t fileId) {
    for (const E137_4::FileInfo& file : client().listFiles().files) {
      if (file.fileId == fileId) return file.downloadSize;
    }
    return 0xDEADBEEF;
  }

  TestDevice device;
  std::filesystem::path store;
  ManualClock clock;
  RdmDeviceInfoManager controllerTable;
  RdmControllerManager controller{controllerTable, clock};
};

TEST_F(FileTransferDevice, UploadCommitAndDownloadReturnTheSameBytes) {
  ASSERT_TRUE(start()) << device.errors.str();
  std::vector<uint8_t> out;
  EXPECT_FALSE(device.app->readFileForDownload(1, out));
  const std::vector<uint8_t> image = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  E137_4::Client ftc = client();
  EXPECT_EQ(ftc.upload(1, image).size, 10u);
  EXPECT_EQ(readAll(store / "fw" / "image.bin"), image);  // the folder was made
  EXPECT_FALSE(std::filesystem::exists(store / "fw" / "image.bin.tmp"));
  EXPECT_EQ(listedSize(1), 10u);
  EXPECT_EQ(client().download(1, {}), image);
}

TEST_F(FileTransferDevice, CommitSwitchesAndFailures) {
  ASSERT_TRUE(start(1024, (device.folder / "update.sh").string())) << device.errors.str();
  std::ofstream(device.folder / "update.sh") << "#!/bin/sh\n";
  const std::vector<uint8_t> image(16, 0xAB);
  ResponderApp& app = *device.app;

  E137_4::CommitResult refused = app.commitUpload(2, image, 0);
  EXPECT_FALSE(refused.success);
  EXPECT_TRUE(refused.validationFailed);
  refused = app.commitUpload(3, image, 0);
  EXPECT_FALSE(refused.success);
  EXPECT_FALSE(refused.validationFailed);
  EXPECT_FALSE(app.commitUpload(77, image, 0).success);

  const E137_4::CommitResult checkOnly = app.commitUpload(1, image, 0x0001);
  EXPECT_TRUE(checkOnly.success);
  EXPECT_FALSE(std::filesystem::exists(store / "fw"));
  EXPECT_EQ(checkOnly.manufacturerId, device.rootUid().manufacturerId);
  EXPECT_EQ(checkOnly.deviceId, device.rootUid().deviceId);

  // The script is refused: the image stays, the commit fails, the listed size does not move.
  mx::test::CapturedLogLines log;
  const uint32_t before = listedSize(4);
  EXPECT_FALSE(app.commitUpload(4, image, 0).success);
  EXPECT_EQ(readAll(store / "four.bin"), image);
  EXPECT_EQ(listedSize(4), before);
  EXPECT_EQ(log.linesWith("RDM FTC_COMMIT: script execution is not supported").size(), 1u);
}

TEST_F(FileTransferDevice, AFailedWriteKeepsThePreviousFile) {
  ASSERT_TRUE(start()) << device.errors.str();
  const std::vector<uint8_t> first = {1, 2, 3};
  ASSERT_TRUE(device.app->commitUpload(1, first, 0).success);
  // The temporary name taken by a folder: the write fails, also for root.
  std::filesystem::create_directory(store / "fw" / "image.bin.tmp");
  mx::test::CapturedLogLines log;
  EXPECT_FALSE(device.app->commitUpload(1, std::vector<uint8_t>(8, 9), 0).success);
  EXPECT_EQ(readAll(store / "fw" / "image.bin"), first);
  EXPECT_EQ(listedSize(1), 3u);
  EXPECT_EQ(log.linesWith("RDM FTC_COMMIT: failed to persist upload: open").size(), 1u);
}

TEST_F(FileTransferDevice, FoldersAndOversizedFilesAreRefused) {
  ASSERT_TRUE(start(64)) << device.errors.str();
  std::vector<uint8_t> out;
  EXPECT_FALSE(device.app->readFileForDownload(5, out));  // a folder
  std::ofstream(store / "two.bin", std::ios::binary) << std::string(65, 'x');
  EXPECT_FALSE(device.app->readFileForDownload(2, out));  // larger than the limit
  EXPECT_TRUE(out.empty());
  std::ofstream(store / "two.bin", std::ios::binary | std::ios::trunc) << std::string(64, 'x');
  EXPECT_TRUE(device.app->readFileForDownload(2, out));
  EXPECT_EQ(out.size(), 64u);

  EXPECT_FALSE(device.app->acceptFileUpload(1, 0));
  EXPECT_FALSE(device.app->acceptFileUpload(1, 65));
  EXPECT_FALSE(device.app->acceptFileUpload(1, 0xFFFFFFFF));
  EXPECT_TRUE(device.app->acceptFileUpload(1, 64));
  EXPECT_FALSE(device.app->acceptFileUpload(3, 10));  // read-only

  // A 4 GiB announce over the wire is answered "size rejected"; nothing of it is reserved.
  const std::vector<uint8_t> initiate = E137_4::buildInitiateRequest(9, 1, 0, 0xFFFFFFFF, {}, 0);
  E137_4::Client ftc = client();
  EXPECT_THROW(ftc.upload(1, std::vector<uint8_t>(65, 1)), E137_4::DeviceReportedError);
  std::array<uint8_t, rdm::RDM_FRAME_SIZE> buffer{};
  const auto request = controller.writeRequest(device.rootUid(), buffer, rdm::SET_COMMAND,
                                               rdm::FTC_INITIATE, initiate);
  RdmFrame reply;
  RdmDispatchResult result;
  result.response = &reply;
  device.app->rdmController().handleRequest(request, result, RdmTransport::ART_RDM);
  ASSERT_TRUE(result.ready);
  const size_t reserved = device.app->rdmDevices().withLock(
      [&] { return device.app->rdmDevices().getLocalDevice()->ftc.session.uploadData.capacity(); });
  EXPECT_LE(reserved, 64u);
}

}  // namespace
