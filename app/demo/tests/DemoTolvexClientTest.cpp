#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DemoTolvexClient.h"

namespace {

using namespace mx::demo;
using nimbrel::webui::AuthResponse;
using tolvex::HttpResult;
namespace fs = std::filesystem;

constexpr const char* kDeviceHost = "10.42.0.11";

struct Exchange {
  std::string host;
  DemoTolvexRequest request;
  bool held = false;
  // A spooled body as the device saw it: its content and its mode, and the folder's mode.
  std::string spooledContent;
  unsigned spooledMode = 0;
  unsigned folderMode = 0;
};

AuthResponse reply(int status, std::string body) {
  AuthResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

Exchange exchangeOf(const std::string& host, const DemoTolvexRequest& request, bool held = false) {
  Exchange exchange;
  exchange.host = host;
  exchange.request = request;
  exchange.held = held;
  return exchange;
}

std::string readAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// One simulated device at kDeviceHost: "/status/N" answers N, "/hold/N" holds N ms, anything
// else answers 200 with "page <path>".
class DemoTolvexClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("demo-tolvex-client-" + std::to_string(::getpid()));
    fs::remove_all(root);
    DemoTolvexTarget target;
    target.exchange = [this](const std::string& host, const DemoTolvexRequest& request) {
      Exchange exchange = exchangeOf(host, request);
      if (request.contentType.starts_with("multipart/form-data") && fs::exists(request.body)) {
        exchange.spooledContent = readAll(request.body);
        exchange.spooledMode = modeOf(request.body);
        exchange.folderMode = modeOf(fs::path(request.body).parent_path());
      }
      exchanges.push_back(exchange);
      TolvexHttpResult result;
      if (host != kDeviceHost) return result;
      if (request.path.starts_with("/status/")) {
        result.reply = reply(std::stoi(request.path.substr(8)), "status body");
      } else if (request.path.starts_with("/hold/")) {
        result.held = std::chrono::milliseconds(std::stoi(request.path.substr(6)));
      } else {
        result.reply = reply(200, "page " + request.path);
      }
      return result;
    };
    target.completeHeld = [this](const std::string& host, const DemoTolvexRequest& request) {
      exchanges.push_back(exchangeOf(host, request, true));
      return std::optional<AuthResponse>(reply(200, "late " + request.path));
    };
    installDemoTolvexRouter(std::move(target), root);
  }
  void TearDown() override {
    uninstallDemoTolvexRouter();
    fs::remove_all(root);
  }

  struct Delivered {
    HttpResult result;
    std::string body;
  };
  tolvex::IHttpClient::ResultCallback record() {
    return [this](HttpResult result, const std::string& body) {
      delivered.push_back({result, body});
    };
  }

  fs::path root;
  int64_t nowNanos = 1'000'000'000;
  Client client{[this] { return nowNanos; }};
  std::vector<Exchange> exchanges;
  std::vector<Delivered> delivered;
};

TEST_F(DemoTolvexClientTest, GetsMapTheDevicesStatusAndDeliverAtTheNextPass) {
  struct Case {
    std::string url;
    HttpResult result;
    std::string body;
    std::string host;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"http://10.42.0.11/status/200", HttpResult::Success, "status body", kDeviceHost,
       "/status/200"},
      {"http://10.42.0.11/status/299", HttpResult::Success, "status body", kDeviceHost,
       "/status/299"},
      {"http://10.42.0.11/status/204", HttpResult::Success, "status body", kDeviceHost,
       "/status/204"},
      {"http://10.42.0.11/status/401", HttpResult::AuthRequired, "status body", kDeviceHost,
       "/status/401"},
      {"http://10.42.0.11/status/403", HttpResult::AuthRequired, "status body", kDeviceHost,
       "/status/403"},
      {"http://10.42.0.11/status/404", HttpResult::NotFound, "status body", kDeviceHost,
       "/status/404"},
      {"http://10.42.0.11/status/500", HttpResult::DeviceError, "status body", kDeviceHost,
       "/status/500"},
      {"http://10.42.0.11/status/302", HttpResult::DeviceError, "status body", kDeviceHost,
       "/status/302"},
      // No path: "/"; the port is dropped; a URL without a scheme; the query stays.
      {"http://10.42.0.11:8080", HttpResult::Success, "page /", kDeviceHost, "/"},
      {"http://10.42.0.11:80/index.json?x=1", HttpResult::Success, "page /index.json?x=1",
       kDeviceHost, "/index.json?x=1"},
      {"10.42.0.11/IP.json", HttpResult::Success, "page /IP.json", kDeviceHost, "/IP.json"},
      // No device at the host.
      {"http://10.42.0.99/index.json", HttpResult::Unreachable, "", "10.42.0.99", "/index.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    exchanges.clear();
    delivered.clear();
    client.get(c.url, record(), "req-1");
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].host, c.host);
    EXPECT_EQ(exchanges[0].request.method, "GET");
    EXPECT_EQ(exchanges[0].request.path, c.path);
    EXPECT_EQ(exchanges[0].request.contentType, "");
    EXPECT_TRUE(delivered.empty()) << "delivered before the completion pass";
    client.dispatchCompletions();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].result, c.result);
    EXPECT_EQ(delivered[0].body, c.body);
  }
}

TEST_F(DemoTolvexClientTest, WithoutARouterEveryRequestIsUnreachable) {
  uninstallDemoTolvexRouter();
  client.get("http://10.42.0.11/index.json", record(), "");
  client.dispatchCompletions();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].result, HttpResult::Unreachable);
  EXPECT_TRUE(exchanges.empty());
}

TEST_F(DemoTolvexClientTest, ATimeLimitOfZeroTimesOutWithoutTheDevice) {
  client.setTimeout(0);
  client.get("http://10.42.0.11/index.json", record(), "");
  client.post("http://10.42.0.11/save_info", {{"a", "1"}}, record(), "");
  EXPECT_TRUE(exchanges.empty());
  client.dispatchCompletions();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].result, HttpResult::Timeout);
  EXPECT_EQ(delivered[1].result, HttpResult::Timeout);
}

TEST_F(DemoTolvexClientTest, CancelledRequestsReachTheDeviceButNeverCallBack) {
  client.get("http://10.42.0.11/before", record(), "");
  client.cancel();
  client.post("http://10.42.0.11/save_setting", {{"a", "1"}}, record(), "");
  EXPECT_EQ(exchanges.size(), 2u) << "the request after the cancel still has its effect";
  client.dispatchCompletions();
  EXPECT_TRUE(delivered.empty());
  client.get("http://10.42.0.11/after", record(), "");
  client.dispatchCompletions();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].body, "page /after");
}

TEST_F(DemoTolvexClientTest, AFormPostSendsItsFieldsUnescapedInOrder) {
  client.post("http://10.42.0.11/save_info", {{"a", "1"}, {"b", "x y"}}, record(), "");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].request.method, "POST");
  EXPECT_EQ(exchanges[0].request.contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(exchanges[0].request.body, "a=1&b=x y");
}

TEST_F(DemoTolvexClientTest, CallbacksMayIssueRequestsDeliveredAtTheNextPass) {
  client.get(
      "http://10.42.0.11/first",
      [this](HttpResult, const std::string&) {
        client.get("http://10.42.0.11/second", record(), "");
      },
      "");
  client.dispatchCompletions();
  EXPECT_TRUE(delivered.empty());
  client.dispatchCompletions();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].body, "page /second");
}

TEST_F(DemoTolvexClientTest, ProgressComesOnceBeforeAnUploadAndOnceWithADownload) {
  // No spool root: the spooling test below keeps the process's first spooled body.
  uninstallDemoTolvexRouter();
  DemoTolvexTarget counting;
  counting.exchange = [this](const std::string& host, const DemoTolvexRequest& request) {
    exchanges.push_back(exchangeOf(host, request));
    TolvexHttpResult result;
    result.reply = reply(200, "page " + request.path);
    return result;
  };
  installDemoTolvexRouter(std::move(counting), "");
  std::vector<std::string> events;
  client.uploadFile(
      "http://10.42.0.11/upload.cgi", "file", "image.bin", {1, 2, 3},
      [&](uint64_t current, uint64_t total) {
        events.push_back("progress " + std::to_string(current) + "/" + std::to_string(total) +
                         " after " + std::to_string(exchanges.size()) + " exchanges");
      },
      [&](HttpResult, const std::string&) { events.push_back("result"); }, "");
  const std::string body = buildDemoMultipartBody({tolvex::IHttpClient::MultipartPart(
      "file", "image.bin", "application/octet-stream", std::vector<uint8_t>{1, 2, 3})});
  const std::string size = std::to_string(body.size());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "progress " + size + "/" + size + " after 0 exchanges");
  client.dispatchCompletions();
  EXPECT_EQ(events.size(), 2u);

  events.clear();
  client.downloadFile(
      "http://10.42.0.11/file.bin",
      [&](uint64_t current, uint64_t total) {
        events.push_back("progress " + std::to_string(current) + "/" + std::to_string(total));
      },
      [&](HttpResult result, const std::vector<uint8_t>& bytes) {
        events.push_back("result " + std::to_string(int(result)) + " " +
                         std::string(bytes.begin(), bytes.end()));
      },
      "");
  EXPECT_TRUE(events.empty());
  client.dispatchCompletions();
  EXPECT_EQ(events, (std::vector<std::string>{"progress 14/14", "result 0 page /file.bin"}));
}

// The only spooling test of this program, so its first body is the process's first.
TEST_F(DemoTolvexClientTest, MultipartBodiesAreSpooledPrivatelyAndRemovedBeforeTheCallback) {
  const fs::path uploads = root / "demo-router" / "tolvex" / "uploads";
  bool goneAtCallback = false;
  client.uploadFile(
      "http://10.42.0.11/upload.cgi", "file", "image.bin", {'a', 'b'}, nullptr,
      [&](HttpResult result, const std::string&) {
        EXPECT_EQ(result, HttpResult::Success);
        goneAtCallback = !fs::exists(uploads / "multipart-1.body");
      },
      "");
  client.uploadFile("http://10.42.0.11/upload.cgi", "file", "second.bin", {'c'}, nullptr, nullptr,
                    "");
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[0].request.body, (uploads / "multipart-1.body").string());
  EXPECT_EQ(exchanges[1].request.body, (uploads / "multipart-2.body").string());
  EXPECT_EQ(exchanges[0].request.contentType, "multipart/form-data; boundary=MarlixDemoBoundary");
  EXPECT_EQ(exchanges[0].spooledContent,
            "--MarlixDemoBoundary\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"image.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n"
            "ab\r\n"
            "--MarlixDemoBoundary--\r\n");
  EXPECT_EQ(exchanges[0].spooledMode, 0600u);
  EXPECT_EQ(exchanges[0].folderMode, 0700u);
  client.dispatchCompletions();  // an empty callback is skipped
  EXPECT_TRUE(goneAtCallback);
  EXPECT_TRUE(fs::is_empty(uploads));
}

TEST_F(DemoTolvexClientTest, WithoutARootTheBodyGoesInline) {
  uninstallDemoTolvexRouter();
  DemoTolvexTarget target;
  target.exchange = [this](const std::string& host, const DemoTolvexRequest& request) {
    exchanges.push_back(exchangeOf(host, request));
    return TolvexHttpResult{};
  };
  installDemoTolvexRouter(std::move(target), "");
  client.uploadMultipart("http://10.42.0.11/upload.cgi", {}, nullptr, record(), "");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].request.body, "--MarlixDemoBoundary--\r\n");
}

TEST_F(DemoTolvexClientTest, ASpoolFolderThatCannotBeMadeFailsTheCallAndQueuesNothing) {
  uninstallDemoTolvexRouter();
  const fs::path blocker =
      fs::temp_directory_path() / ("demo-blocker-" + std::to_string(::getpid()));
  std::ofstream(blocker) << "x";
  installDemoTolvexRouter(DemoTolvexTarget{}, blocker);
  try {
    client.uploadFile("http://10.42.0.11/upload.cgi", "file", "a", {'a'}, nullptr, record(), "");
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& error) {
    EXPECT_NE(std::string(error.what()).find("create_directories"), std::string::npos);
    EXPECT_NE(std::string(error.what()).find(blocker.string()), std::string::npos);
  }
  client.dispatchCompletions();
  EXPECT_TRUE(delivered.empty());
  fs::remove(blocker);
}

TEST(DemoMultipartBody, PartsWithFilesFieldsAndNoContent) {
  const fs::path file = fs::temp_directory_path() / ("demo-part-" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << "FILE";
  using Part = tolvex::IHttpClient::MultipartPart;
  const std::vector<Part> parts = {
      Part("name", "", "", std::vector<uint8_t>{'v'}),
      Part("image", "a.bin", "application/octet-stream", file),
      Part("missing", "m.bin", "", fs::path("/nonexistent/demo-part")),
  };
  EXPECT_EQ(buildDemoMultipartBody(parts),
            "--MarlixDemoBoundary\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nv\r\n"
            "--MarlixDemoBoundary\r\nContent-Disposition: form-data; name=\"image\"; "
            "filename=\"a.bin\"\r\nContent-Type: application/octet-stream\r\n\r\nFILE\r\n"
            "--MarlixDemoBoundary\r\nContent-Disposition: form-data; name=\"missing\"; "
            "filename=\"m.bin\"\r\n\r\n\r\n"
            "--MarlixDemoBoundary--\r\n");
  fs::remove(file);
}

TEST_F(DemoTolvexClientTest, HeldRequestsAnswerWhenTheHoldEndsOrTimeOutAtTheLimit) {
  client.setTimeout(1000);
  client.get("http://10.42.0.11/hold/300", record(), "");   // ends before the limit
  client.get("http://10.42.0.11/hold/1000", record(), "");  // as long as the limit
  client.get("http://10.42.0.11/now", record(), "");
  client.dispatchCompletions();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].body, "page /now");

  nowNanos += 299'000'000;
  client.dispatchCompletions();
  EXPECT_EQ(delivered.size(), 1u);
  nowNanos += 1'000'000;
  client.dispatchCompletions();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1].result, HttpResult::Success);
  EXPECT_EQ(delivered[1].body, "late /hold/300");
  EXPECT_TRUE(exchanges.back().held);

  nowNanos += 700'000'000;
  client.dispatchCompletions();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[2].result, HttpResult::Timeout);
  EXPECT_EQ(exchanges.size(), 4u) << "a timed-out hold is never completed";
}

TEST(DemoTolvexRouter, InstallsOnceUntilUninstalled) {
  installDemoTolvexRouter(DemoTolvexTarget{}, "");
  try {
    installDemoTolvexRouter(DemoTolvexTarget{}, "");
    ADD_FAILURE() << "second install accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Demo TOLVEX router already installed");
  }
  uninstallDemoTolvexRouter();
  EXPECT_NO_THROW(installDemoTolvexRouter(DemoTolvexTarget{}, ""));
  uninstallDemoTolvexRouter();
}

}  // namespace
