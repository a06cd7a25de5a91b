#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "CapturedLogLines.h"
#include "NetworkWsOV.h"
#include "WsFakes.h"
#include "WsSubscriptionStore.h"

namespace {

using mx::ws::WsEnvelope;
using nlohmann::json;
using MessageStatusResponse = org::openapitools::server::model::MessageStatusResponse;
using LiveDataResponse = org::openapitools::server::model::LiveDataResponse;

// What the network core was asked, and what it answers or throws.
class FakeNetworkOperations : public mx::ws::INetworkWsOperations {
 public:
  LiveDataPtr getLiveData() override {
    fail("live");
    auto reply = std::make_shared<LiveDataResponse>();
    reply->setSessionId("s-9");
    return reply;
  }
  MessageStatusResponse networkRediscoverPost(
      const mx::ws::NetworkApiWsBase::FasterDiscoveryRequest& request) override {
    fail("rediscover");
    calls.push_back("rediscover clear=" + std::to_string(request.getClearDevices()) +
                    " passive=" + std::to_string(request.getIncludePassiveProtocols()));
    return reply("Faster discovery started");
  }
  MessageStatusResponse networkStopDiscoveryPost() override {
    fail("stop");
    return reply("Faster discovery interrupted");
  }
  MessageStatusResponse networkResetPost() override {
    fail("reset");
    return reply("Database reset");
  }
  MessageStatusResponse applyDeviceReorder(const mx::ws::NetworkApiWsBase::EditDeviceOrder& order,
                                           const std::string& requestId) override {
    fail("reorder");
    std::string chains;
    for (const auto& chain : order.getData()) chains += chain.getArtnetDeviceId() + ";";
    calls.push_back("reorder " + chains + " " + requestId);
    return reply("Reordering successful");
  }

  std::string failing;  // the operation that throws
  bool throwOther = false;
  std::vector<std::string> calls;

 private:
  void fail(const std::string& name) {
    if (failing != name) return;
    if (throwOther) throw 5;
    throw std::runtime_error(name + " broke");
  }
  static MessageStatusResponse reply(const std::string& message) {
    MessageStatusResponse r;
    r.setMessage(message);
    return r;
  }
};

class FakeMonitor : public mx::ws::IDmxTopicMonitor {
 public:
  Result subscribe(const std::string& topic, const std::string&) override {
    topics.push_back(topic);
    if (throwStd) throw std::runtime_error("tap refused");
    if (throwOther) throw 1;
    return result;
  }
  std::string overviewFrame() override { return R"({"overview":true})"; }
  Result result;
  bool throwStd = false, throwOther = false;
  std::vector<std::string> topics;
};

class NetworkWsOVTest : public ::testing::Test {
 protected:
  std::vector<json> send(const std::string& type, const std::string& op, const json& payload = {},
                         const std::string& id = "r1") {
    WsEnvelope envelope{id, type, op, payload.is_null() ? "" : payload.dump()};
    session_->sent.clear();
    adapter_.handleEnvelope(session_, envelope, store_);
    std::vector<json> frames;
    for (const auto& text : session_->sent) frames.push_back(json::parse(text));
    return frames;
  }
  static json frame(const std::string& id, const std::string& op, const json& payload,
                    const std::string& type) {
    return {{"id", id}, {"op", op}, {"payload", payload}, {"type", type}};
  }
  static json error(const std::string& op, const std::string& code, const std::string& message) {
    return frame("r1", op, {{"code", code}, {"message", message}}, "error");
  }
  bool subscribed(const std::string& topic) {
    auto ids = store_.subscribers(topic);
    return std::find(ids.begin(), ids.end(), session_->id()) != ids.end();
  }

  std::shared_ptr<FakeNetworkOperations> ops_ = std::make_shared<FakeNetworkOperations>();
  NetworkWsOV adapter_{ops_};
  mx::ws::WsSubscriptionStore store_;
  std::shared_ptr<mx::ws::test::FakeSession> session_ =
      std::make_shared<mx::ws::test::FakeSession>("ws-5");
};

TEST_F(NetworkWsOVTest, SubscriptionsAreAcknowledgedAndNetworkLiveAnsweredAtOnce) {
  const json ack = {{"ack", "subscribe"}};
  EXPECT_EQ(send("subscribe", "network/live", {}, "s1"),
            (std::vector<json>{frame("s1", "network/live", ack, "response"),
                               frame("s1", "network/live", {{"sessionId", "s-9"}}, "response")}));
  EXPECT_TRUE(subscribed("network/live"));
  // Without a monitor a universe topic is only stored; other topics get the ack only.
  for (const char* topic :
       {"network/dmx-universe/artnet/1", "notifications/live", "network/dmx-overview"}) {
    EXPECT_EQ(send("subscribe", topic), (std::vector<json>{frame("r1", topic, ack, "response")}))
        << topic;
    EXPECT_TRUE(subscribed(topic)) << topic;
  }
  EXPECT_EQ(
      send("unsubscribe", "network/never"),
      (std::vector<json>{frame("r1", "network/never", {{"ack", "unsubscribe"}}, "response")}));
  EXPECT_EQ(send("unsubscribe", "notifications/live").size(), 1u);
  EXPECT_FALSE(subscribed("notifications/live"));
}

TEST_F(NetworkWsOVTest, ATopicPastTheSessionLimitIsRefusedWithoutAck) {
  for (int i = 0; i < 128; ++i)
    ASSERT_TRUE(store_.subscribe("network/t" + std::to_string(i), "ws-5"));
  EXPECT_EQ(send("subscribe", "network/live"),
            (std::vector<json>{
                error("network/live", "BAD_SUBSCRIPTION", "Invalid or excessive subscription")}));
}

TEST_F(NetworkWsOVTest, TheMonitorsRefusalsLeaveTheTopicUnsubscribed) {
  auto monitor = std::make_shared<FakeMonitor>();
  adapter_.setDmxTopicMonitor(monitor);
  const std::string topic = "network/dmx-universe/artnet/3";
  struct Case {
    const char* name;
    FakeMonitor::Result result;
    bool throwStd, throwOther;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"capacity",
       {false, "CAPACITY_LIMIT", "Too many universes"},
       false,
       false,
       "CAPACITY_LIMIT",
       "Too many universes"},
      {"no code",
       {false, "", ""},
       false,
       false,
       "BAD_SUBSCRIPTION",
       "Failed to monitor DMX universe"},
      {"standard exception", {}, true, false, "BAD_SUBSCRIPTION", "tap refused"},
      {"other exception", {}, false, true, "BAD_SUBSCRIPTION", "Failed to monitor DMX universe"},
  };
  for (const auto& c : cases) {
    monitor->result = c.result;
    monitor->throwStd = c.throwStd;
    monitor->throwOther = c.throwOther;
    EXPECT_EQ(send("subscribe", topic), (std::vector<json>{error(topic, c.code, c.message)}))
        << c.name;
    EXPECT_FALSE(subscribed(topic)) << c.name;
  }
  monitor->result = {};
  monitor->throwOther = false;
  EXPECT_EQ(send("subscribe", topic).size(), 1u);
  EXPECT_TRUE(subscribed(topic));
  // The overview subscriber gets the overview after its ack; the monitor sees universe topics
  // only.
  session_->sent.clear();
  send("subscribe", "network/dmx-overview");
  ASSERT_EQ(session_->sent.size(), 2u);
  EXPECT_EQ(session_->sent[1], R"({"overview":true})");
  EXPECT_EQ(monitor->topics.size(), cases.size() + 1);
}

TEST_F(NetworkWsOVTest, RequestsReadTheirPayloadsWrappedOrBare) {
  send("request", "network/rediscover");
  send("request", "network/rediscover", json::object());
  send("request", "network/rediscover", {{"clearDevices", true}});
  const json chains = {
      {"data",
       {{{"artnetDeviceId", "a1"}, {"portIndex", 0}, {"rdmDeviceIds", {"x"}}},
        {{"artnetDeviceId", "a2"}, {"portIndex", 1}, {"rdmDeviceIds", json::array()}}}}};
  auto wrapped = send("request", "network/reorder", {{"editDeviceOrder", chains}}, "q1");
  auto bare = send("request", "network/reorder", chains, "q2");
  EXPECT_EQ(ops_->calls,
            (std::vector<std::string>{
                "rediscover clear=0 passive=0", "rediscover clear=0 passive=0",
                "rediscover clear=1 passive=0", "reorder a1;a2; q1", "reorder a1;a2; q2"}));
  EXPECT_EQ(bare, (std::vector<json>{frame("q2", "network/reorder",
                                           {{"message", "Reordering successful"}, {"status", ""}},
                                           "response")}));
  EXPECT_EQ(send("request", "network/stop-discovery")[0]["payload"]["message"],
            "Faster discovery interrupted");
  EXPECT_EQ(send("request", "network/reset")[0]["payload"]["message"], "Database reset");
  EXPECT_EQ(send("request", "network/live")[0],
            frame("r1", "network/live", {{"sessionId", "s-9"}}, "response"));
}

TEST_F(NetworkWsOVTest, BadPayloadsUnknownOpsTypesAndClosedSessions) {
  mx::test::CapturedLogLines lines;
  auto badType = send("request", "network/rediscover", {{"clearDevices", "yes"}});
  ASSERT_EQ(badType.size(), 1u);
  EXPECT_EQ(badType[0]["payload"]["code"], "BAD_PAYLOAD");
  EXPECT_NE(badType[0]["payload"]["message"].get<std::string>(), "");
  EXPECT_EQ(send("request", "network/reorder", {{"data", "none"}})[0]["payload"]["code"],
            "BAD_PAYLOAD");
  EXPECT_EQ(lines.linesWith("WS network: bad payload").size(), 2u);
  EXPECT_TRUE(ops_->calls.empty());
  for (const char* op : {"network/dmx-overview", "notifications/live"})
    EXPECT_EQ(send("request", op),
              (std::vector<json>{error(op, "NOT_IMPLEMENTED",
                                       "Request routing is not wired yet for this operation")}));
  auto warnings = lines.linesWith("WS network: operation not implemented");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(json::parse(warnings[0])["metadata"]["op"], "network/dmx-overview");
  EXPECT_EQ(json::parse(warnings[0])["request_id"], "r1");
  EXPECT_EQ(send("publish", "network/live"),
            (std::vector<json>{error("network/live", "BAD_TYPE", "Unsupported message type")}));
  session_->open = false;
  EXPECT_TRUE(send("subscribe", "network/live").empty());
  EXPECT_TRUE(send("request", "network/reset").empty());
}

TEST_F(NetworkWsOVTest, FailingOperationsAnswerInternalErrorAndWarnAsEachOpDoes) {
  struct Case {
    const char* op;
    const char* failing;
    bool other;
    std::string warning;  // empty: no warning record
    const char* event;
  };
  const std::vector<Case> cases = {
      {"network/live", "live", false, "", nullptr},
      {"network/live", "live", true, "", nullptr},
      {"network/rediscover", "rediscover", false, "WS network/rediscover: error",
       "api.network.rediscover"},
      {"network/rediscover", "rediscover", true, "WS network/rediscover: unknown error",
       "api.network.rediscover"},
      {"network/stop-discovery", "stop", false, "", nullptr},
      {"network/reset", "reset", false, "WS network/reset: error", "api.network.reset"},
      {"network/reset", "reset", true, "WS network/reset: unknown error", "api.network.reset"},
      {"network/reorder", "reorder", false, "WS network/reorder: error",
       "api.device.chain_reorder"},
      {"network/reorder", "reorder", true, "", nullptr},
  };
  for (const auto& c : cases) {
    mx::test::CapturedLogLines lines;
    ops_->failing = c.failing;
    ops_->throwOther = c.other;
    const json payload =
        std::string(c.op) == "network/reorder" ? json{{"data", json::array()}} : json();
    EXPECT_EQ(
        send("request", c.op, payload),
        (std::vector<json>{error(c.op, "INTERNAL_ERROR", std::string(mx::ws::kInternalErrorText))}))
        << c.op << c.other;
    // The real text reaches the log only.
    const std::string real = c.other ? "Unknown error" : std::string(c.failing) + " broke";
    EXPECT_FALSE(lines.linesWith(real).empty()) << c.op << c.other;
    auto warnings = lines.linesWith("\"message\":\"WS network/");
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.op << c.other;
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << c.op << c.other;
    json w = json::parse(warnings[0]);
    EXPECT_EQ(w["message"], c.warning);
    EXPECT_EQ(w["event"], c.event);
    EXPECT_EQ(w["status"], "failed");
    EXPECT_EQ(w["request_id"], "r1");
    EXPECT_EQ(w.contains("error_message"), !c.other);
  }
}

}  // namespace
