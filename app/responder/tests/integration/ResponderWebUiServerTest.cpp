// The device's web UI listener on loopback, reached by an HTTP client as the page would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "../ResponderTestDevice.h"
#include "CapturedLogLines.h"
#include "LoopbackHttp.h"
#include "WaitUntil.h"

namespace {

using namespace responder_test;
namespace asio = boost::asio;
namespace http = boost::beast::http;

using loopback_http::send;
using loopback_http::unusedPort;

TEST(ResponderWebUiServerTest, PageReachesTheApiAndTheShownConfigurationHoldsNoKeys) {
  TestDevice device;
  mx::test::CapturedLogLines log;
  const uint16_t port = unusedPort();
  const std::string configPath = (device.folder / "config.json").string();
  { std::ofstream(configPath) << R"({"device":{"signet":{"k0_hex":"0011"}},"web":{"port":1}})"; }
  ResponderConfig config = device.baseConfig();
  config.configPath = configPath;
  config.web.enabled = true;
  config.web.bindAddress = "127.0.0.1";
  config.web.port = port;
  device.httpListeners = true;
  ASSERT_TRUE(device.start(std::move(config))) << device.errors.str();
  ASSERT_TRUE(mx::test::waitUntil(
      [&] { return !log.linesWith("Tamsel Web UI listening on http://127.0.0.1:").empty(); }));

  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto version = send(port, http::verb::get, "/api/version", host);
  EXPECT_EQ(version.result_int(), 200);
  EXPECT_EQ(version[http::field::server], "Tamsel");
  EXPECT_TRUE(nlohmann::json::parse(version.body()).contains("commit"));

  auto raw = send(port, http::verb::get, "/api/config/raw", host);
  EXPECT_EQ(raw.result_int(), 200);
  EXPECT_EQ(raw.body().find("0011"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(raw.body())["web"]["port"], 1);

  auto page = send(port, http::verb::get, "/devices", host);
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");

  EXPECT_EQ(send(port, http::verb::get, "/api/config/raw", "rebound.example").result_int(), 403);
  EXPECT_EQ(send(port, http::verb::put, "/api/runtime/inject/failure", host, "{}").result_int(),
            405);

  device.app->shutdown();
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  boost::beast::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec) << "the listener is gone after shutdown";
}

}  // namespace
