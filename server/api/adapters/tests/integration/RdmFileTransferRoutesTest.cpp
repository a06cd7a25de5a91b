// RDM file transfer over the real HTTP server on loopback, with a transfer core whose
// transfers wait on a gate: where the file id comes from, the refusals, the job's failures,
// one transfer per device, a full worker pool, and a shut-down while a job waits.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "ApiResponse.h"
#include "DeviceHttpOV.h"
#include "DeviceNotFoundError.h"
#include "E137_4Client.h"
#include "FakeDeviceCore.h"
#include "HttpServer.h"
#include "RawHttpClient.h"
#include "RdmFileTransferHttp.h"
#include "ScopedEnvironment.h"
#include "WaitUntil.h"

namespace mx::test {
namespace {

namespace fs = std::filesystem;
using http::test::RawConnection;
using http::test::RawResponse;
using nlohmann::json;

// Transfers block until the gate opens. File ids 201 to 205 fail the way the core's do.
class GatedTransferCore : public http::IRdmFileTransferCore {
 public:
  std::set<std::string> devices;

  void requireDevice(const std::string& id) override {
    if (!devices.count(id)) throw core::DeviceNotFoundError("Device not found: " + id);
  }
  json deviceDeviceIdRdmFtcFileUploadPost(const std::string& id, std::uint8_t fileId,
                                          std::span<const std::uint8_t> data) override {
    enter(id, fileId);
    return {{"status", "ok"},
            {"fileId", fileId},
            {"size", data.size()},
            {"data", std::string(data.begin(), data.end())}};
  }
  void deviceDeviceIdRdmFtcFileDownloadGet(const std::string& id, std::uint8_t fileId,
                                           std::span<const std::uint8_t> key,
                                           std::vector<std::uint8_t>& bytes,
                                           std::string& fileName) override {
    enter(id, fileId);
    std::string content =
        "file " + std::to_string(fileId) + " key " + std::string(key.begin(), key.end());
    bytes.assign(content.begin(), content.end());
    fileName = "Dev\"ice\\-FTCFile" + std::to_string(fileId) + ".bin";
  }

  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    wake_.notify_all();
  }
  int running() const { return running_; }
  int mostRunning() const { return most_; }
  int started() const { return started_; }

 private:
  void enter(const std::string& id, std::uint8_t fileId) {
    requireDevice(id);
    int now = ++running_;
    ++started_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return open_; });
    }
    --running_;
    switch (fileId) {
      case 201:
        throw core::DeviceNotFoundError("Device not found: gone");
      case 202:
        throw std::invalid_argument("Device does not expose an RDM UID");
      case 203:
        throw E137_4::TransferCancelled();
      case 204:
        throw E137_4::DeviceReportedError(2);
      case 205:
        throw std::runtime_error("RDM FTC is unavailable");
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool open_ = false;
  std::atomic<int> running_{0}, most_{0}, started_{0};
};

std::string deviceId(int n) {
  char text[40];
  std::snprintf(text, sizeof(text), "00000000-0000-4000-8000-%012d", n);
  return text;
}

std::string form(const std::string& fileBody, const std::string& fileIdPart = {}) {
  std::string body;
  if (!fileIdPart.empty())
    body += "--B\r\nContent-Disposition: form-data; name=\"fileId\"\r\n\r\n" + fileIdPart + "\r\n";
  body += "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n" +
          fileBody + "\r\n";
  return body + "--B--\r\n";
}

class RdmFileTransferRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("mx-ftc-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    env_ = std::make_unique<ScopedEnvironment>(
        std::initializer_list<const char*>{"MARLIX_WRITABLE_ROOT"});
    ScopedEnvironment::set("MARLIX_WRITABLE_ROOT", root_.string());
    transfers_ = std::make_shared<GatedTransferCore>();
    for (int n = 0; n < 50; ++n) transfers_->devices.insert(deviceId(n));
    server_ = std::make_unique<http::HttpServer>(nullptr);
    auto adapter = std::make_shared<http::DeviceHttpOV>(core_, core_);
    adapter->setFileTransfer(
        std::make_shared<http::RdmFileTransferHttp>(transfers_, server_->workers()));
    slots_ = adapter->fileTransfer()->slots();
    server_->addRouteGroup([adapter](http::core::Router& router) {
      http::registerMultipartUploadRoutes(router, adapter);
    });
    runner_ = std::thread([this] { server_->run(0, "127.0.0.1", 1); });
    port_ = server_->waitUntilListening(std::chrono::seconds(5));
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    transfers_->open();
    stop();
    fs::remove_all(root_);
  }
  void stop() {
    if (server_) server_->quit();
    if (runner_.joinable()) runner_.join();
  }

  std::string request(const std::string& target, const std::string& contentType,
                      const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // Sends one request on its own connection and leaves the answer to be read.
  std::unique_ptr<RawConnection> send(const std::string& target, const std::string& contentType,
                                      const std::string& body) {
    auto connection = std::make_unique<RawConnection>(port_);
    connection->send(request(target, contentType, body));
    return connection;
  }
  std::string upload(int device, const std::string& query = {}) {
    return "/api/device/" + deviceId(device) + "/rdm-ftc/upload" + query;
  }
  std::string download(int device, const std::string& query = {}) {
    return "/api/device/" + deviceId(device) + "/rdm-ftc/download" + query;
  }
  RawResponse answer(RawConnection& connection) {
    auto response = connection.read(10000);
    return response ? *response : RawResponse{};
  }
  static json message(int status, const std::string& text) {
    return {{"message", text}, {"status", status}};
  }

  fs::path root_;
  std::unique_ptr<ScopedEnvironment> env_;
  FakeDeviceCore core_;
  std::shared_ptr<GatedTransferCore> transfers_;
  std::shared_ptr<http::FtcTransferSlots> slots_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread runner_;
  std::uint16_t port_ = 0;
};

TEST_F(RdmFileTransferRoutesTest, UnknownDeviceIsRefusedBeforeTheBodyIsSent) {
  RawConnection connection(port_);
  std::string head = request("/api/device/unknown/rdm-ftc/upload",
                             "multipart/form-data; boundary=B", std::string(100000, 'x'));
  connection.send(head.substr(0, head.find("\r\n\r\n") + 4));
  auto response = connection.read(5000);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->header("connection"), "close");
  EXPECT_EQ(json::parse(response->body), message(404, "Device not found: unknown"));
  EXPECT_TRUE(connection.closedByPeer());
}

TEST_F(RdmFileTransferRoutesTest, RequestsAndRefusals) {
  transfers_->open();
  const std::string multipart = "multipart/form-data; boundary=B";
  struct Case {
    const char* name;
    std::string target;
    std::string contentType;
    std::string body;
    int status;
    json expected;  // the JSON body, or null for a download's bytes
    std::string bytes = {};
  } cases[] = {
      {"upload, id from the query",
       upload(0, "?fileId=254"),
       multipart,
       form("DATA"),
       200,
       {{"status", "ok"}, {"fileId", 254}, {"size", 4}, {"data", "DATA"}}},
      {"upload, id from the part when the query's is bad",
       upload(0, "?fileId=255"),
       multipart,
       form("D", "7"),
       200,
       {{"status", "ok"}, {"fileId", 7}, {"size", 1}, {"data", "D"}}},
      {"upload, query with blank and plus",
       upload(0, "?fileId=%20%2B9"),
       multipart,
       form("D"),
       200,
       {{"status", "ok"}, {"fileId", 9}, {"size", 1}, {"data", "D"}}},
      {"upload, no valid id", upload(0, "?fileId=0x5"), multipart, form("D", "1.5"), 400,
       message(400, "fileId must be in range 0..254")},
      {"upload, empty file", upload(0, "?fileId=1"), multipart, form(""), 400,
       message(400, "Missing multipart file field 'file'")},
      {"upload, file part without file name", upload(0, "?fileId=1"), multipart,
       "--B\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nD\r\n--B--\r\n", 400,
       message(400, "Missing multipart file field 'file'")},
      {"upload, not a form", upload(0, "?fileId=1"), "application/json", "{}", 400,
       message(400, "Invalid multipart upload request")},
      {"upload, 16 MiB and one byte", upload(0, "?fileId=8"), multipart,
       form(std::string((16u << 20) + 1, 'x')), 413,
       message(413, "RDM FTC file exceeds the 16 MiB limit")},
      {"download, id in the body", download(0), "application/json", R"({"fileId": 3})", 200,
       nullptr, "file 3 key "},
      {"download, id as text and a hex key", download(0), "application/json",
       R"({"fileId": "6", "downloadKey": "plain", "downloadKeyHex": "41-42:43"})", 200, nullptr,
       "file 6 key ABC"},
      {"download, query wins over the body", download(0, "?fileId=9"), "application/json",
       R"({"fileId": 3, "downloadKey": "k"})", 200, nullptr, "file 9 key k"},
      {"download, nothing", download(0), "application/json", "", 400,
       message(400, "fileId must be in range 0..254")},
      {"download, not JSON", download(0, "?fileId=1"), "application/json", "{\"fileId\": 1,}", 400,
       message(400, "Invalid RDM FTC download request")},
      {"download, bad hex", download(0, "?fileId=1"), "application/json",
       R"({"downloadKeyHex": "4g"})", 400,
       message(400, "downloadKeyHex must contain at most 16 hexadecimal bytes")},
      {"download, 17-byte key", download(0, "?fileId=1"), "application/json",
       R"({"downloadKey": "12345678901234567"})", 400,
       message(400, "downloadKey must be at most 16 bytes")},
      {"job: device gone", download(0, "?fileId=201"), "application/json", "", 404,
       message(404, "Device not found: gone")},
      {"job: bad argument", download(0, "?fileId=202"), "application/json", "", 400,
       message(400, "Device does not expose an RDM UID")},
      {"job: cancelled", upload(0, "?fileId=203"), multipart, form("D"), 409,
       message(409, "FTC transfer cancelled")},
      {"job: device error", download(0, "?fileId=204"), "application/json", "", 422,
       message(422, E137_4::DeviceReportedError(2).what())},
      {"job: anything else", download(0, "?fileId=205"), "application/json", "", 500,
       message(500, std::string(http::kRetryText))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = send(c.target, c.contentType, c.body);
    RawResponse response = answer(*connection);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(slots_->size(), 0u) << "the device is free once the client has its answer";
    if (c.expected.is_null()) {
      EXPECT_EQ(response.body, c.bytes);
      EXPECT_EQ(response.header("content-type"), "application/octet-stream");
      std::string id = c.bytes.substr(5, c.bytes.find(' ', 5) - 5);
      EXPECT_EQ(response.header("content-disposition"),
                "attachment; filename=\"Dev\\\"ice\\\\-FTCFile" + id + ".bin\"");
    } else {
      EXPECT_EQ(json::parse(response.body, nullptr, false), c.expected);
    }
  }
  EXPECT_TRUE(waitUntil([&] { return slots_->size() == 0; }, std::chrono::seconds(5)));
  EXPECT_TRUE(fs::is_empty(root_ / "uploads" / "rdm-ftc")) << "no spooled file stays";
}

TEST_F(RdmFileTransferRoutesTest, OneTransferPerDeviceAndABoundedPool) {
  auto first = send(download(0, "?fileId=10"), "application/json", "");
  ASSERT_TRUE(waitUntil([&] { return transfers_->running() == 1; }, std::chrono::seconds(5)));
  // The same device in another spelling is still the same device.
  std::string upper = deviceId(0);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto second =
      send("/api/device/" + upper + "/rdm-ftc/download?fileId=11", "application/json", "");
  RawResponse busy = answer(*second);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(json::parse(busy.body),
            message(409, "An RDM file transfer is already running for this device"));

  // 40 more devices at once: 4 run, 32 wait in the queue, the rest are refused.
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int n = 1; n <= 40; ++n)
    connections.push_back(send(download(n, "?fileId=12"), "application/json", ""));
  // While the gate is shut, the requests the pool cannot take are answered at once; the rest
  // hold a device slot each (queued jobs wait until a worker takes them, so at least 5 of 40
  // find the pool full).
  std::vector<std::optional<RawResponse>> answers(connections.size());
  int refused = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (std::size_t i = 0; i < connections.size(); ++i)
          if (!answers[i] && (answers[i] = connections[i]->read(1))) ++refused;
        return static_cast<int>(slots_->size()) + refused == 41;
      },
      std::chrono::seconds(10)));
  EXPECT_LE(transfers_->mostRunning(), 4);
  transfers_->open();
  int served = 0;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (answers[i]) {
      EXPECT_EQ(answers[i]->status, 500);
      EXPECT_EQ(json::parse(answers[i]->body), message(500, std::string(http::kRetryText)));
    } else {
      served += answer(*connections[i]).status == 200;
    }
  }
  EXPECT_EQ(served + refused, 40) << "every request is answered";
  EXPECT_GE(refused, 5);
  EXPECT_GE(served, 32);
  EXPECT_EQ(answer(*first).status, 200);
  EXPECT_LE(transfers_->mostRunning(), 4) << "never more than the pool";
  EXPECT_TRUE(waitUntil([&] { return slots_->size() == 0; }, std::chrono::seconds(5)));
}

TEST_F(RdmFileTransferRoutesTest, QuitWhileAJobWaitsDropsItsReply) {
  auto waiting = send(download(0, "?fileId=10"), "application/json", "");
  ASSERT_TRUE(waitUntil([&] { return transfers_->running() == 1; }, std::chrono::seconds(5)));
  // The job outlives the server's grace for running jobs, then answers a closed connection.
  stop();
  transfers_->open();
  auto response = waiting->read(2000);
  EXPECT_FALSE(response && response->status == 200) << "the reply to a closed server is dropped";
  EXPECT_TRUE(waitUntil([&] { return slots_->size() == 0; }, std::chrono::seconds(10)));
  server_.reset();
}

}  // namespace
}  // namespace mx::test
