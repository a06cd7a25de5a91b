// RDM file transfer over the real HTTP server on loopback and the real device API core: the
// API's E1.37-4 client talks to the device's own file-transfer responder, so an upload and
// the download after it go all the way through, and a cancel ends an upload mid-way.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "DeviceHttpOV.h"
#include "FakeDeviceCore.h"
#include "HttpServer.h"
#include "RawHttpClient.h"
#include "RdmFileTransferCore.h"
#include "RdmFileTransferHttp.h"
#include "RdmFtcTestWorld.h"
#include "ScopedEnvironment.h"

namespace mx::test {
namespace {

namespace fs = std::filesystem;
using http::test::RawConnection;
using http::test::RawResponse;
using nlohmann::json;

constexpr uint32_t kWritableAndDownloadable =
    E137_4::FTC_CAP_WRITABLE | E137_4::FTC_CAP_DOWNLOADABLE;
// 2024-05-01 12:00:00 UTC in 100-ns ticks.
constexpr int64_t kMay1Noon = 1714564800LL * 10'000'000;

std::string bytesOf(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = char(uint8_t(7 + i * 31 + (i >> 5)));
  return bytes;
}

class RdmFileTransferRealCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("mx-ftc-real-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    env_ = std::make_unique<ScopedEnvironment>(
        std::initializer_list<const char*>{"MARLIX_WRITABLE_ROOT"});
    ScopedEnvironment::set("MARLIX_WRITABLE_ROOT", root_.string());

    world_.responder.ftc().files = {ftcFile(3, kWritableAndDownloadable, "config rev 2.1", "txt")};
    world_.responder.ftc().commitUpload = [this](uint8_t id, std::span<const uint8_t> data,
                                                 uint16_t) {
      if (id == 3) stored_.assign(data.begin(), data.end());
      return E137_4::CommitResult{true, false, 0, 0, 0};
    };
    world_.responder.ftc().loadDownload = [this](uint8_t, std::vector<uint8_t>& out) {
      out = stored_;
      return true;
    };
    core::RdmExchangeTiming timing;
    timing.wallTicks = [] { return kMay1Noon; };
    world_.api->setRdmExchangeTiming(timing);

    server_ = std::make_unique<http::HttpServer>(nullptr);
    // The world owns the API; the transfer jobs share it without owning it.
    std::shared_ptr<core::DeviceApiOV> api(world_.api.get(), [](core::DeviceApiOV*) {});
    auto adapter = std::make_shared<http::DeviceHttpOV>(fakeCore_, fakeCore_);
    adapter->setFileTransfer(std::make_shared<http::RdmFileTransferHttp>(
        std::make_shared<http::RdmFileTransferCore<core::DeviceApiOV>>(api), server_->workers()));
    server_->addRouteGroup([adapter](http::core::Router& router) {
      http::registerMultipartUploadRoutes(router, adapter);
    });
    runner_ = std::thread([this] { server_->run(0, "127.0.0.1", 1); });
    port_ = server_->waitUntilListening(std::chrono::seconds(5));
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (server_) server_->quit();
    if (runner_.joinable()) runner_.join();
    fs::remove_all(root_);
  }

  RawResponse post(const std::string& what, const std::string& contentType,
                   const std::string& body) {
    RawConnection connection(port_);
    connection.send("POST /api/device/" + std::string(FtcWorld::kId) + "/rdm-ftc/" + what +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nContent-Type: " + contentType +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    auto response = connection.read(20000);
    return response ? *response : RawResponse{};
  }
  RawResponse upload(const std::string& bytes) {
    return post("upload?fileId=3", "multipart/form-data; boundary=B",
                "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"show.txt\"\r\n"
                "\r\n" +
                    bytes + "\r\n--B--\r\n");
  }

  fs::path root_;
  std::unique_ptr<ScopedEnvironment> env_;
  FtcWorld world_{{.deviceName = "Stage Left #2"}};
  std::vector<uint8_t> stored_;
  FakeDeviceCore fakeCore_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread runner_;
  std::uint16_t port_ = 0;
};

TEST_F(RdmFileTransferRealCoreTest, AnUploadThenADownloadReturnTheSameBytes) {
  const std::string bytes = bytesOf(1500);
  const RawResponse uploaded = upload(bytes);
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const json reply = json::parse(uploaded.body);
  EXPECT_EQ(reply["status"], "ok");
  EXPECT_EQ(reply["fileId"], 3);
  EXPECT_EQ(reply["size"], 1500);
  EXPECT_EQ(std::string(stored_.begin(), stored_.end()), bytes);

  const RawResponse downloaded = post("download", "application/json", R"({"fileId": 3})");
  ASSERT_EQ(downloaded.status, 200) << downloaded.body;
  EXPECT_EQ(downloaded.body, bytes);
  const std::string disposition = downloaded.header("content-disposition");
  EXPECT_NE(disposition.find("Stage_Left_2-FTCFile3-config_rev_2_1-20240501T120000Z.txt"),
            std::string::npos)
      << disposition;
}

TEST_F(RdmFileTransferRealCoreTest, ACancelMidUploadAnswers409) {
  world_.responder.ftc().timing.uploadBlockSize = 64;
  world_.responder.ftc().timing.interPacketDelayMs = 2;
  // The cancel comes from another thread once the blocks flow, as the WebSocket's would.
  std::atomic<bool> asked = false;
  std::thread canceller;
  world_.api->setJsonPublisher([&](const json& document) {
    if (document.value("phase", "") != "transfer" || asked.exchange(true)) return;
    canceller = std::thread([&] { world_.api->deviceDeviceIdRdmFtcCancelPost(FtcWorld::kId); });
  });
  const RawResponse answered = upload(bytesOf(4000));
  if (canceller.joinable()) canceller.join();
  ASSERT_TRUE(asked.load());
  EXPECT_EQ(answered.status, 409) << answered.body;
  EXPECT_TRUE(stored_.empty());
  // The transfer is over: the device takes the next one.
  world_.api->setJsonPublisher({});
  EXPECT_EQ(upload(bytesOf(100)).status, 200);
}

}  // namespace
}  // namespace mx::test
