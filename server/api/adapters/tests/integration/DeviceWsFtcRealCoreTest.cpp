// The file listing over the WebSocket against the real device core: while an upload holds the
// file-transfer lock the listing waits on a worker, and a cancel sent meanwhile is answered at
// once on the handler thread; the listing answers after the upload has ended.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "DeviceWsOV.h"
#include "RdmFtcTestWorld.h"
#include "ScopedEnvironment.h"
#include "WorkerPool.h"
#include "WsSubscriptionStore.h"

namespace mx::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr uint32_t kBoth = E137_4::FTC_CAP_WRITABLE | E137_4::FTC_CAP_DOWNLOADABLE;

// Frames arrive from the handler thread and the worker.
class WaitingSession : public ws::WsSession {
 public:
  const std::string& id() const override { return id_; }
  void send(const std::string& text) override {
    std::lock_guard lock(mutex_);
    frames_.push_back(json::parse(text));
    arrived_.notify_all();
  }
  bool isOpen() const override { return true; }
  std::vector<std::string> ops() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> list;
    for (const auto& frame : frames_) list.push_back(frame.value("op", ""));
    return list;
  }
  // The first frame of `op`, waiting up to `timeout`.
  std::optional<json> frameOf(const std::string& op, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    arrived_.wait_for(lock, timeout, [&] {
      for (const auto& frame : frames_)
        if (frame.value("op", "") == op) found = frame;
      return found.has_value();
    });
    return found;
  }

 private:
  std::string id_ = "ws-ftc";
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<json> frames_;
};

TEST(DeviceWsFtcRealCoreTest, CancelIsAnsweredWhileTheListingWaits) {
  const fs::path root =
      fs::path(::testing::TempDir()) / ("mx-ws-ftc-" + std::to_string(::getpid()));
  ScopedEnvironment env({"MARLIX_WRITABLE_ROOT"});
  ScopedEnvironment::set("MARLIX_WRITABLE_ROOT", root.string());

  FtcWorld world;
  world.responder.ftc().files = {ftcFile(3, kBoth, "show", "txt")};
  world.responder.ftc().commitUpload = [](uint8_t, std::span<const uint8_t>, uint16_t) {
    return E137_4::CommitResult{true, false, 0, 0, 0};
  };
  world.responder.ftc().timing.uploadBlockSize = 64;
  world.responder.ftc().timing.interPacketDelayMs = 5;

  // The upload holds the transfer lock from before its first block until it ends.
  std::mutex mutex;
  std::condition_variable flowing;
  bool transferring = false;
  world.api->setJsonPublisher([&](const json& document) {
    if (document.value("phase", "") != "transfer") return;
    std::lock_guard lock(mutex);
    transferring = true;
    flowing.notify_all();
  });
  std::atomic<bool> uploadEnded = false;
  std::string uploadError;
  std::thread uploader([&] {
    const std::vector<uint8_t> bytes(20000, 0x5a);
    try {
      world.api->deviceDeviceIdRdmFtcFileUploadPost(FtcWorld::kId, 3, bytes);
    } catch (const std::exception& e) {
      uploadError = e.what();
    }
    uploadEnded = true;
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(flowing.wait_for(lock, 10s, [&] { return transferring; }));
  }

  http::core::WorkerPool workers(2);
  DeviceWsOV adapter(*world.api, [&workers](std::function<void()> job) {
    workers.submit([job = std::move(job)](const std::stop_token&) { job(); });
  });
  ws::WsSubscriptionStore store;
  auto session = std::make_shared<WaitingSession>();
  const std::string payload = json{{"deviceId", FtcWorld::kId}}.dump();

  adapter.handleEnvelope(session, {"f1", "request", "device/rdm-ftc/files", payload}, store);
  EXPECT_FALSE(session->frameOf("device/rdm-ftc/files", 100ms));
  // The handler thread is free again at once: the cancel is served while the listing waits.
  adapter.handleEnvelope(session, {"c1", "request", "device/rdm-ftc/cancel", payload}, store);
  auto cancel = session->frameOf("device/rdm-ftc/cancel", 0ms);
  ASSERT_TRUE(cancel);
  EXPECT_EQ((*cancel)["type"], "response");
  EXPECT_EQ((*cancel)["payload"]["cancelRequested"], true);

  uploader.join();
  EXPECT_TRUE(uploadEnded);
  EXPECT_FALSE(uploadError.empty());  // the cancel ended it
  auto files = session->frameOf("device/rdm-ftc/files", 20s);
  ASSERT_TRUE(files);
  EXPECT_EQ((*files)["id"], "f1");
  EXPECT_EQ((*files)["type"], "response") << files->dump();
  ASSERT_TRUE((*files)["payload"].contains("files")) << files->dump();
  EXPECT_EQ((*files)["payload"]["files"].size(), 1u);
  EXPECT_EQ(session->ops(),
            (std::vector<std::string>{"device/rdm-ftc/cancel", "device/rdm-ftc/files"}));
  workers.stop();
  fs::remove_all(root);
}

}  // namespace
}  // namespace mx::test
