// The device's Tolvex listener on loopback, reached as the controller's Tolvex client reaches
// a real node: pages, a form post, an image upload and a held request.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "../ResponderTestDevice.h"
#include "CapturedLogLines.h"
#include "LoopbackHttp.h"
#include "Sha256.h"
#include "WaitUntil.h"

namespace {

using namespace responder_test;
namespace asio = boost::asio;
namespace http = boost::beast::http;

using loopback_http::unusedPort;

// From the address the Tolvex client uses.
http::response<http::string_body> sendAsClient(uint16_t port, http::verb method,
                                               const std::string& target,
                                               const std::string& body = "",
                                               const std::string& contentType = "") {
  return loopback_http::send(port, method, target, "127.0.0.1", body, contentType);
}

// The device's configuration with its Tolvex interface on 127.0.0.1:`port`.
ResponderConfig loopbackTolvex(TestDevice& device, uint16_t port) {
  ResponderConfig config = device.baseConfig();
  config.tolvex.enabled = true;
  config.tolvex.bindAddress = "127.0.0.1";
  config.tolvex.httpPort = port;
  return config;
}

TEST(ResponderTolvexServerTest, PagesPostsUploadAndHold) {
  TestDevice device;
  mx::test::CapturedLogLines log;
  const uint16_t port = unusedPort();
  ResponderConfig config = loopbackTolvex(device, port);
  config.softwareExtractionPath = (device.folder / "update").string();
  config.demoAcceptUploads = true;
  device.httpListeners = true;
  ASSERT_TRUE(device.start(std::move(config))) << device.errors.str();
  ASSERT_TRUE(mx::test::waitUntil(
      [&] { return !log.linesWith("Tamsel Tolvex HTTP listening on http://127.0.0.1:").empty(); }));

  auto status = sendAsClient(port, http::verb::get, "/Status.json");
  EXPECT_EQ(status.result_int(), 200);
  EXPECT_EQ(status[http::field::server], "Tamsel");
  EXPECT_EQ(status[http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(nlohmann::json::parse(status.body())["online"], true);
  EXPECT_EQ(sendAsClient(port, http::verb::get, "/index.json?x=1").result_int(), 404);

  auto tips = sendAsClient(port, http::verb::get, "/updatetips.html");
  EXPECT_EQ(tips.result_int(), 200);
  EXPECT_NE(tips.body().find("<h1>Update Tips</h1>"), std::string::npos);
  EXPECT_NE(sendAsClient(port, http::verb::get, "/upload_info").body().find("<p>state=idle</p>"),
            std::string::npos);

  auto saved =
      sendAsClient(port, http::verb::post, "/save_info", "ipaddress=10.0.0.5&netmask=255.255.255.0",
                   "application/x-www-form-urlencoded");
  EXPECT_EQ(saved.body(), "OK\n");
  EXPECT_TRUE(std::filesystem::exists(device.folder / "ip"));

  const std::string image(200000, '\x5a');
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"webUpgradeFile\"; filename=\"img.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      image +
      "\r\n--b\r\nContent-Disposition: form-data; name=\"uploadfile\"\r\n"
      "Content-Type: text/plain\r\n\r\nStart Upgrade\r\n--b--\r\n";
  auto uploaded =
      sendAsClient(port, http::verb::post, "/upload.cgi", form, "multipart/form-data; boundary=b");
  EXPECT_EQ(uploaded.result_int(), 200);
  EXPECT_EQ(uploaded.body(), "Upload stored\n");
  const TolvexUploadStatus upload = device.app->tolvexUploadStatus();
  EXPECT_EQ(upload.sha256, sha256Hex(image));
  std::ifstream stored(upload.storedPath, std::ios::binary);
  std::stringstream bytes;
  bytes << stored.rdbuf();
  EXPECT_EQ(bytes.str(), image);
  EXPECT_NE(
      sendAsClient(port, http::verb::get, "/upload_info").body().find("<p>d_fwuploadflag=1</p>"),
      std::string::npos);

  // On the listener a timeout rule is slept on its own thread, then answered as usual.
  device.app->failureInjection().add({"tolvex:Identify.json", FailureMode::HttpTimeout, 0, 1, 200});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(sendAsClient(port, http::verb::get, "/Identify.json").body(),
            R"({"IdentifyStatus":0,"identifyStatus":0})");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));

  device.app->shutdown();
  boost::system::error_code ec;
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);
}

// The web UI's runtime switch stops and starts the Tolvex listener, also on a platform that
// starts no listeners itself; on twice keeps one listener.
TEST(ResponderTolvexServerTest, RuntimeSwitchStopsAndStartsTheListener) {
  TestDevice device;
  mx::test::CapturedLogLines log;
  const uint16_t port = unusedPort();
  ASSERT_TRUE(device.start(loopbackTolvex(device, port))) << device.errors.str();

  const auto answers = [&] {
    boost::system::error_code ec;
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return false;
    socket.close();
    return sendAsClient(port, http::verb::get, "/Status.json").result_int() == 200;
  };
  const auto switchTo = [&](bool on) {
    const auto reply = device.app->handleWebUiApi(
        "PUT", "/api/runtime/protocols/tolvex", "",
        on ? R"({"enabled": true})" : R"({"enabled": false})", {{"Host", "localhost"}});
    return reply ? reply->status : 0;
  };
  const auto listening = [&] { return log.linesWith("Tamsel Tolvex HTTP listening on").size(); };

  EXPECT_FALSE(answers());
  EXPECT_EQ(switchTo(true), 200);
  ASSERT_TRUE(mx::test::waitUntil(answers));
  EXPECT_EQ(switchTo(true), 200);
  EXPECT_EQ(listening(), 1u);

  EXPECT_EQ(switchTo(false), 200);
  EXPECT_FALSE(answers());
  EXPECT_EQ(switchTo(false), 200);

  EXPECT_EQ(switchTo(true), 200);
  EXPECT_TRUE(mx::test::waitUntil(answers));
  EXPECT_EQ(listening(), 2u);
}

}  // namespace
