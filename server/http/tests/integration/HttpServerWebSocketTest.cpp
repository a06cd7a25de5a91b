// HttpServer serves "/ws" through its own WsServer, router and store: the runtime gate of the
// router, and pushes through HttpServer::broadcaster from another thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "CapturedLogLines.h"
#include "HttpServer.h"
#include "IWsBroadcaster.h"
#include "IWsSubscriptionStore.h"

namespace mx::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;

class HttpServerWebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mx-http-ws-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "public");
    ::setenv("MARLIX_WRITABLE_ROOT", (dir_ / "root").c_str(), 1);
    HttpServer::Options options;
    options.publicRoot = dir_ / "public";
    server_ = std::make_unique<HttpServer>([this] { return active_.load(); }, options);
    runner_ = std::thread([this] { server_->run(0, "127.0.0.1", 1); });
    port_ = server_->waitUntilListening(std::chrono::seconds(5));
  }
  void TearDown() override {
    server_->quit();
    runner_.join();
    ::unsetenv("MARLIX_WRITABLE_ROOT");
    fs::remove_all(dir_);
  }
  nlohmann::json ask(const std::string& op) {
    ws_.write(asio::buffer(nlohmann::json{{"type", "request"}, {"op", op}, {"id", "q"}}.dump()));
    return read();
  }
  nlohmann::json read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
  }

  fs::path dir_;
  std::atomic<bool> active_{false};
  std::unique_ptr<HttpServer> server_;
  std::thread runner_;
  std::uint16_t port_ = 0;
  asio::io_context io_;
  beast::websocket::stream<asio::ip::tcp::socket> ws_{io_};
};

TEST_F(HttpServerWebSocketTest, TheRouterGatesAndTheBroadcasterReachesTheSession) {
  mx::test::CapturedLogLines lines;
  ASSERT_NE(port_, 0);
  asio::ip::tcp::resolver resolver(io_);
  asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port_)));
  ws_.handshake("127.0.0.1:" + std::to_string(port_), "/ws");

  EXPECT_EQ(ask("network/live")["payload"]["code"], "runtime_inactive");
  // Allow-listed, but no server adapter is wired yet.
  EXPECT_EQ(ask("server/status")["payload"]["code"], "UNKNOWN_OP");
  active_ = true;
  EXPECT_EQ(ask("network/live")["payload"]["code"], "UNKNOWN_OP");

  auto records = lines.linesWith("WebSocket connected");
  ASSERT_EQ(records.size(), 1u);
  auto id = nlohmann::json::parse(records[0])["session_id"].get<std::string>();
  ASSERT_NE(server_->subscriptionStore(), nullptr);
  std::thread publisher([&] {
    server_->broadcaster()->broadcast(
        {id, "ws-0"}, R"({"id":"","op":"server/status","payload":{"n":1},"type":"response"})");
  });
  publisher.join();
  EXPECT_EQ(read()["payload"]["n"], 1);
  ws_.close(beast::websocket::close_code::normal);
}

}  // namespace
}  // namespace mx::http
