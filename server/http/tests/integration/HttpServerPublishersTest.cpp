// HttpServer with its WebSocket API installed: network/live answered at once and then pushed
// each second, server/status on change, both through the logging broadcaster, and no secret
// of an inbound frame in the payload log.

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
#include "INetworkLiveProvider.h"
#include "NetworkApiFakes.h"
#include "NetworkWsOV.h"
#include "NotificationPublisher.h"
#include "WsFakes.h"

namespace mx::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using LiveDataResponse = org::openapitools::server::model::LiveDataResponse;

class FakeOperations : public mx::ws::INetworkWsOperations, public INetworkLiveProvider {
 public:
  std::shared_ptr<const LiveDataResponse> getLiveData() override {
    auto reply = std::make_shared<LiveDataResponse>();
    reply->setSessionId("live-" + std::to_string(rebuilds.load()));
    return reply;
  }
  MessageStatusResponse networkRediscoverPost(
      const mx::ws::NetworkApiWsBase::FasterDiscoveryRequest&) override {
    return {};
  }
  MessageStatusResponse networkStopDiscoveryPost() override { return {}; }
  MessageStatusResponse networkResetPost() override { return {}; }
  MessageStatusResponse applyDeviceReorder(const mx::ws::NetworkApiWsBase::EditDeviceOrder&,
                                           const std::string&) override {
    return {};
  }
  std::atomic<int> rebuilds{0};
};

class HttpServerPublishersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mx-http-pub-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "public");
    ::setenv("MARLIX_WRITABLE_ROOT", (dir_ / "root").c_str(), 1);
    HttpServer::Options options;
    options.publicRoot = dir_ / "public";
    server_ = std::make_unique<HttpServer>([this] { return active_.load(); }, options);
    // The server topics are only subscribed here: the server adapter is tested on its own.
    auto serverAdapter = std::make_shared<mx::ws::test::FakeHandler>("server", log_);
    serverAdapter->onEnvelope = [](const std::shared_ptr<mx::ws::WsSession>& session,
                                   const mx::ws::WsEnvelope& e, mx::ws::IWsSubscriptionStore& s) {
      if (e.type == "subscribe") s.subscribe(e.op, session->id());
      session->send(mx::ws::writeEnvelope(e.id, e.op, {{"ack", e.type}}, "response"));
    };
    controller_.currentState = kServerRunning;
    HttpServer::WebSocketApi api;
    api.network = std::make_shared<NetworkWsOV>(ops_);
    api.server = serverAdapter;
    api.liveProvider = ops_.get();
    api.networkController = &controller_;
    api.refreshLiveData = [this] { ++ops_->rebuilds; };
    api.setNotificationPublisher = [this](INotificationPublisher* p) { notifications_ = p; };
    server_->installWebSocketApi(std::move(api));
    runner_ = std::thread([this] { server_->run(0, "127.0.0.1", 1); });
    port_ = server_->waitUntilListening(std::chrono::seconds(5));
    ASSERT_NE(port_, 0);
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port_)));
    ws_.handshake("127.0.0.1:" + std::to_string(port_), "/ws");
  }
  void TearDown() override {
    beast::error_code ignored;
    ws_.close(beast::websocket::close_code::normal, ignored);
    server_->quit();
    runner_.join();
    ::unsetenv("MARLIX_WRITABLE_ROOT");
    fs::remove_all(dir_);
  }
  void write(const json& frame) { ws_.write(asio::buffer(frame.dump())); }
  json read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }

  fs::path dir_;
  std::atomic<bool> active_{true};
  std::shared_ptr<FakeOperations> ops_ = std::make_shared<FakeOperations>();
  mx::test::FakeNetworkController controller_;
  std::shared_ptr<std::vector<std::string>> log_ = std::make_shared<std::vector<std::string>>();
  INotificationPublisher* notifications_ = nullptr;
  std::unique_ptr<HttpServer> server_;
  std::thread runner_;
  std::uint16_t port_ = 0;
  asio::io_context io_;
  beast::websocket::stream<asio::ip::tcp::socket> ws_{io_};
};

TEST_F(HttpServerPublishersTest, NetworkLiveAtOnceThenEverySecondAndStatusOnChange) {
  EXPECT_GE(ops_->rebuilds.load(), 1);  // primed before the first subscriber
  write({{"type", "subscribe"}, {"op", "network/live"}, {"id", "s1"}});
  EXPECT_EQ(read(), json({{"id", "s1"},
                          {"op", "network/live"},
                          {"payload", {{"ack", "subscribe"}}},
                          {"type", "response"}}));
  json first = read();
  EXPECT_EQ(first["id"], "s1");
  EXPECT_EQ(first["op"], "network/live");
  std::vector<Clock::time_point> pushes;
  while (pushes.size() < 3) {
    json frame = read();
    ASSERT_EQ(frame["op"], "network/live");
    EXPECT_EQ(frame["id"], "");
    EXPECT_EQ(frame["type"], "response");
    pushes.push_back(Clock::now());
  }
  for (std::size_t i = 1; i < pushes.size(); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(pushes[i] - pushes[i - 1]);
    EXPECT_NEAR(gap.count(), 1000, 150);
  }
  write({{"type", "unsubscribe"}, {"op", "network/live"}, {"id", "u1"}});
  // Pushes already queued may still arrive before the acknowledgement.
  json frame;
  do frame = read();
  while (frame["id"] != "u1");

  const auto subscribed = Clock::now();
  write({{"type", "subscribe"}, {"op", "server/status"}, {"id", "s2"}});
  EXPECT_EQ(read()["id"], "s2");
  json status = read();
  EXPECT_LT(Clock::now() - subscribed, std::chrono::milliseconds(700));
  EXPECT_EQ(status, json({{"id", ""},
                          {"op", "server/status"},
                          {"payload", {{"status", "RUNNING"}}},
                          {"type", "response"}}));
  controller_.currentState = kServerResetting;
  EXPECT_EQ(read()["payload"]["status"], "RESETTING");
  // Without a runtime: network/live is refused, the status still flows.
  active_ = false;
  controller_.currentState = kServerIdle;
  EXPECT_EQ(read()["payload"]["status"], "IDLE");
  write({{"type", "request"}, {"op", "network/live"}, {"id", "q"}});
  EXPECT_EQ(read()["payload"]["code"], "runtime_inactive");
}

TEST_F(HttpServerPublishersTest, NotificationsGoOutThroughTheServersOwnPublisher) {
  ASSERT_NE(notifications_, nullptr);
  EXPECT_EQ(notifications_, server_->notificationPublisher());
  notifications_->publish("Nobody listens yet");
  write({{"type", "subscribe"}, {"op", "notifications/live"}, {"id", "n1"}});
  EXPECT_EQ(read()["id"], "n1");
  notifications_->publish("Device order applied");
  EXPECT_EQ(read(), json::parse(mx::ws::buildNotificationEvent("Device order applied")));
}

TEST_F(HttpServerPublishersTest, SecretsOfInboundFramesStayOutOfThePayloadLog) {
  mx::test::CapturedLogLines lines;
  write({{"type", "request"},
         {"op", "server/auth/offline-login"},
         {"id", "l1"},
         {"payload", {{"request", {{"email", "a@b.example"}, {"password", "Pw-Never-Logged"}}}}}});
  read();
  write({{"type", "request"},
         {"op", "server/settings"},
         {"id", "l2"},
         {"payload", {{"settingsPatch", {{"signet", {{"k0Hex", "K0-NEVER-LOGGED"}}}}}}}});
  read();
  EXPECT_EQ(lines.linesWith("\"event\":\"ws.payload.inbound\"").size(), 2u);
  EXPECT_TRUE(lines.linesWith("Pw-Never-Logged").empty());
  EXPECT_TRUE(lines.linesWith("K0-NEVER-LOGGED").empty());
}

}  // namespace
}  // namespace mx::http
