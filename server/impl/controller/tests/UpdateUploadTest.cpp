#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ControllerTestWorld.h"
#include "TolvexUploadFile.h"

namespace {

using namespace mx::test;
using ::testing::ElementsAre;

constexpr int64_t kUploadSecond = 1'000'000'000;
constexpr const char* kUploadId = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";

class UpdateUploadTest : public ::testing::Test {
 protected:
  UpdateUploadTest() : world([this] { return now; }) {}

  // A device the upload runner refuses: it has no Tolvex client.
  ResolvedDevice device() {
    ResolvedDevice d;
    d.deviceId = kUploadId;
    return d;
  }
  mx::impl::FirmwareUpdateSessionSnapshot snapshot() {
    return world.controller.getFirmwareUpdateSession(kUploadId);
  }

  int64_t now = 5 * kUploadSecond;
  ControllerWorld world;
  const std::vector<uint8_t> image = std::vector<uint8_t>(64, 0x5a);
};

TEST_F(UpdateUploadTest, RefusedUploadFailsItsSessionAndReleasesItsQuietRequest) {
  using Upload = std::function<CommandResult(DeviceController&, const ResolvedDevice&)>;
  auto file = std::make_shared<mx::core::TolvexUploadFile>();
  file->fileName = "fw.bin";
  file->size = 64;
  const struct Row {
    const char* name;
    bool quiet;
    Upload upload;
  } rows[] = {
      {"firmware bytes", false,
       [&](DeviceController& c, const ResolvedDevice& d) {
         return c.uploadFirmwareData(d, image, "fw.bin");
       }},
      {"web bytes", false,
       [&](DeviceController& c, const ResolvedDevice& d) {
         return c.uploadWebInterfaceData(d, image, "web.bin");
       }},
      {"firmware file", true,
       [&](DeviceController& c, const ResolvedDevice& d) { return c.uploadFirmwareFile(d, file); }},
      {"web file", true,
       [&](DeviceController& c, const ResolvedDevice& d) {
         return c.uploadWebInterfaceFile(d, file);
       }},
      {"quiet firmware bytes", true,
       [&](DeviceController& c, const ResolvedDevice& d) {
         return c.uploadFirmwareDataQuiet(d, image, "fw.bin");
       }},
      {"quiet web bytes under a key", true,
       [&](DeviceController& c, const ResolvedDevice& d) {
         return c.uploadWebInterfaceDataQuiet(d, image, "web.bin", std::string("key"));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world.coordinator.requests.clear();
    const CommandResult result = row.upload(world.controller, device());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CommandError(DeviceError::Unsupported));
    EXPECT_FALSE(world.controller.isCommunicationPaused());
    // The session does not stay "uploading": it ends as a failure and is cleared 15 s later.
    const auto s = snapshot();
    EXPECT_EQ(s.stage, "completed");
    EXPECT_EQ(s.result, "failure");
    EXPECT_EQ(s.message, std::string(commandErrorMessage(DeviceError::Unsupported)));
    if (row.quiet) {
      ASSERT_EQ(world.coordinator.requests.size(), 2u);
      EXPECT_EQ(world.coordinator.requests[0], "open:" + s.requestId);
      EXPECT_EQ(world.coordinator.requests[1], "close:" + s.requestId);
    } else {
      EXPECT_TRUE(world.coordinator.requests.empty());
    }
    EXPECT_FALSE(world.controller.uploadRequest(s.requestId).has_value());
    now += 15 * kUploadSecond;
    world.controller.tick();
    world.controller.tick();
    EXPECT_EQ(snapshot().stage, "idle");
  }
}

TEST_F(UpdateUploadTest, QuietUploadUnderAnotherKeyIsRefusedAndChangesNothing) {
  ASSERT_TRUE(world.controller.beginQuietUpdateSession("running"));
  auto file = std::make_shared<mx::core::TolvexUploadFile>();
  file->fileName = "fw.bin";
  EXPECT_EQ(world.controller.uploadFirmwareFile(device(), file).error(),
            CommandError(DeviceError::PausedForFirmwareUpdate));
  EXPECT_EQ(
      world.controller.uploadWebInterfaceDataQuiet(device(), image, "w", std::string("k2")).error(),
      CommandError(DeviceError::PausedForFirmwareUpdate));
  EXPECT_EQ(snapshot().stage, "idle");
  EXPECT_TRUE(world.coordinator.requests.empty());
  EXPECT_EQ(world.controller.getQuietUpdateSession().sessionId, "running");
}

TEST_F(UpdateUploadTest, QuietStatusItemsCarryTheUploadsFileNamesUntilItsRequestCompletes) {
  ASSERT_TRUE(world.controller.beginQuietUpdateSession("k"));
  ASSERT_TRUE(world.controller.addQuietUpdateRequest("k", "r1"));
  world.controller.registerUpload("r1", device(), FirmwareUpdateKind::Upgrade, true, "fw.bin",
                                  "web.bin");
  auto status = world.controller.getQuietUpdateSession();
  ASSERT_EQ(status.items.size(), 1u);
  EXPECT_EQ(status.items[0].firmwareFilename, "fw.bin");
  EXPECT_EQ(status.items[0].webFilename, "web.bin");
  EXPECT_EQ(status.items[0].message, "Uploading update to device.");
  EXPECT_EQ(status.items[0].kind, "upgrade");

  world.controller.onRequestCompleted({"r1", RequestStatus::Failed, "Device internal error"});
  world.controller.tick();
  EXPECT_FALSE(world.controller.uploadRequest("r1").has_value());
  EXPECT_EQ(snapshot().message, "Device internal error");
  EXPECT_FALSE(world.controller.isCommunicationPaused());
}

}  // namespace
