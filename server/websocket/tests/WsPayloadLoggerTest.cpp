#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CapturedLogLines.h"
#include "LoggingWsBroadcaster.h"
#include "WsPayloadLogger.h"

namespace mx::ws {
namespace {

using nlohmann::json;

constexpr std::int64_t kSecond = 1000000000;

// The payload records written so far, each as its JSON line.
std::vector<json> payloadRecords(const mx::test::CapturedLogLines& lines) {
  std::vector<json> out;
  for (const auto& record : lines.records()) {
    if (!record.structured) continue;
    json line = json::parse(record.message);
    line["_debug"] = record.severity == OVLogging::Severity::debug;
    if (line.value("event", "").rfind("ws.payload.", 0) == 0) out.push_back(line);
  }
  return out;
}

class RecordingBroadcaster : public IWsBroadcaster {
 public:
  void broadcast(const std::vector<std::string>& ids, const std::string& text) override {
    sent.emplace_back(ids, text);
  }
  std::vector<std::pair<std::vector<std::string>, std::string>> sent;
};

class WsPayloadLoggerTest : public ::testing::Test {
 protected:
  std::shared_ptr<WsPayloadLogger> make(WsPayloadLogger::Options options = {}) {
    return std::make_shared<WsPayloadLogger>(options, [this] { return now_; });
  }
  static std::string push(const std::string& op, const json& payload, const std::string& id = "") {
    return writeEnvelope(id, op, payload, "response");
  }
  void inbound(WsPayloadLogger& logger, const std::string& text) {
    logger.logInbound("ws-1", text, parseEnvelope(text));
  }

  std::int64_t now_ = 5 * kSecond;
  mx::test::CapturedLogLines lines_;
};

TEST_F(WsPayloadLoggerTest, LongFramesAreCutAtTheLimitAndShorterOnesLoggedWhole) {
  struct Case {
    WsPayloadLogger::Options options;
    std::size_t frameBytes;
    std::uint64_t logged;
    bool truncated;
  };
  WsPayloadLogger::Options zero, negative;
  zero.maxPayloadBytes = 0;
  negative.maxPayloadBytes = -5;
  const std::vector<Case> cases = {{{}, 70000, 65536, true},
                                   {{}, 65536, 65536, false},
                                   {zero, 65537, 65536, true},
                                   {negative, 65536, 65536, false}};
  for (const auto& c : cases) {
    auto logger = make(c.options);
    std::string frame = push("server/status", {{"status", ""}});
    // Pad the payload so the frame has exactly the size wanted.
    frame = push("server/status", {{"status", std::string(c.frameBytes - frame.size(), 'x')}});
    ASSERT_EQ(frame.size(), c.frameBytes);
    logger->logOutbound({"ws-1"}, frame);
    auto records = payloadRecords(lines_);
    ASSERT_EQ(records.size(), 1u) << c.frameBytes;
    const json& r = records[0];
    EXPECT_EQ(r["payload_bytes"], c.frameBytes);
    EXPECT_EQ(r["payload_logged_bytes"], c.logged);
    EXPECT_EQ(r["payload_truncated"], c.truncated);
    EXPECT_EQ(r["payload"].get<std::string>(), frame.substr(0, c.logged));
    // Every record has a message; a cut frame says so.
    EXPECT_EQ(r["message"], c.truncated ? "payload truncated" : "WebSocket push sent");
    EXPECT_TRUE(r["_debug"]);
    lines_.take();
  }
}

TEST_F(WsPayloadLoggerTest, NetworkLiveIsThrottledPerDirectionFromTheLastLoggedFrame) {
  auto logger = make();
  const std::string live = push("network/live", {{"data", json::object()}});
  logger->logOutbound({"ws-1"}, live);  // t = 0: first, logged
  now_ += 10 * kSecond;
  logger->logOutbound({"ws-1"}, live);                                        // 10 s: not logged
  inbound(*logger, R"({"id":"s1","op":"network/live","type":"subscribe"})");  // own key
  logger->logOutbound({"ws-1"}, push("server/status", {{"status", "RUNNING"}}));
  logger->logOutbound({"ws-1"}, push("device/update/completed", json::object()));
  now_ += 21 * kSecond;
  logger->logOutbound({"ws-1"}, live);  // 31 s after the first: logged
  now_ += 29 * kSecond;
  logger->logOutbound({"ws-1"}, live);  // 29 s after the last logged one: not
  std::vector<std::string> seen;
  for (const auto& r : payloadRecords(lines_))
    seen.push_back(r["event"].get<std::string>() + " " +
                   json::parse(r["payload"].get<std::string>())["op"].get<std::string>());
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "ws.payload.outbound network/live", "ws.payload.inbound network/live",
                "ws.payload.outbound server/status", "ws.payload.outbound device/update/completed",
                "ws.payload.outbound network/live"}));
}

TEST_F(WsPayloadLoggerTest, RecordsCarryTheirSessionRequestAndDeviceIds) {
  auto logger = make();
  logger->logOutbound({"ws-4", "ws-5", "ws-6"},
                      writeEventEnvelope("device/update/completed",
                                         {{"requestId", "req-9"}, {"deviceId", "dev-3"}}));
  logger->logOutbound({"ws-4"}, push("x/y", {{"requestId", "inner"}, {"deviceId", "d"}}, "env-1"));
  logger->logOutbound({}, writeEventEnvelope("x/z", {{"requestId", ""}, {"deviceId", 7}}));
  inbound(*logger, R"({"id":"q1","op":"server/config","type":"request"})");
  inbound(*logger, "not json at all");
  auto r = payloadRecords(lines_);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0]["session_id"], "ws-4");
  EXPECT_EQ(r[0]["request_id"], "req-9");
  EXPECT_EQ(r[0]["device_id"], "dev-3");
  EXPECT_EQ(r[0]["group_size"], 3);
  EXPECT_EQ(r[0]["origin"], "ws.payload.outbound");
  EXPECT_EQ(r[0]["fn"].get<std::string>().rfind("WsPayloadLogger::logOutbound@", 0), 0u);
  // The envelope's id wins and the payload's device is then not looked at.
  EXPECT_EQ(r[1]["request_id"], "env-1");
  EXPECT_FALSE(r[1].contains("device_id"));
  EXPECT_FALSE(r[2].contains("session_id"));
  EXPECT_FALSE(r[2].contains("request_id"));
  EXPECT_FALSE(r[2].contains("device_id"));
  EXPECT_EQ(r[2]["group_size"], 0);
  EXPECT_EQ(r[3]["session_id"], "ws-1");
  EXPECT_EQ(r[3]["request_id"], "q1");
  EXPECT_EQ(r[3]["fn"].get<std::string>().rfind("WsPayloadLogger::logInbound@", 0), 0u);
  EXPECT_FALSE(r[3].contains("group_size"));
  EXPECT_EQ(r[4]["session_id"], "ws-1");
  EXPECT_FALSE(r[4].contains("request_id"));
}

TEST_F(WsPayloadLoggerTest, SecretValuesNeverReachTheLogInEitherDirection) {
  struct Case {
    const char* name;
    bool inbound;
    json payload;
    std::vector<std::string> secrets;  // values that must be gone
    std::vector<std::string> members;  // names that must stay
  };
  const json keySets = json::array(
      {{{"id", "ks1"}, {"managerGlobalKeyHex", "MGK-aa11"}, {"citizenKeyHex", "CIT-bb22"}}});
  const std::vector<Case> cases = {
      {"server/auth/offline-login",
       true,
       {{"request", {{"email", "a@b.example"}, {"password", "Hunter2!login"}}}},
       {"Hunter2!login"},
       {"password", "email", "a@b.example"}},
      {"server/auth/offline-resume",
       true,
       {{"request", {{"offlineTicket", "TICKET-77"}}}},
       {"TICKET-77"},
       {"offlineTicket"}},
      {"server/auth/offline-account",
       true,
       {{"registration", {{"registrationProof", "PROOF-55"}, {"password", "Acc0unt!pw"}}}},
       {"PROOF-55", "Acc0unt!pw"},
       {"registrationProof", "password"}},
      {"server/settings",
       true,
       {{"settingsPatch",
         {{"signet",
           {{"k0Hex", "K0-cc33"}, {"k0Passphrase", "Lantern+Rig=2049"}, {"keySets", keySets}}}}}},
       {"K0-cc33", "Lantern+Rig=2049", "MGK-aa11", "CIT-bb22"},
       {"k0Hex", "k0Passphrase", "keySets", "ks1"}},
      {"device/rdm-ftc/progress/d1",
       false,
       {{"transfer", {{"downloadKey", "DL-dd44"}, {"list", {{{"downloadKeyHex", "DLH-ee55"}}}}}},
        {"password", 1234567}},
       {"DL-dd44", "DLH-ee55", "1234567"},
       {"downloadKey", "downloadKeyHex", "password"}},
      // A Tolvex node's front-panel PIN, asked for by a client or in a node's page.
      {"device/tolvex",
       true,
       {{"deviceId", "d7"}, {"update", {{"settings", {{"pinMode", 1}, {"pinNumber", 73915}}}}}},
       {"73915"},
       {"pinNumber", "pinMode"}},
      {"device/tolvex/page/d7",
       false,
       {{"page", {{"DeviceName", "Rack"}, {"PinNum", 86204}}}},
       {"86204"},
       {"PinNum", "DeviceName"}},
  };
  for (const auto& c : cases) {
    // A limit that cuts inside the frame: redaction comes first, so no cut leaves a part.
    WsPayloadLogger::Options options;
    options.maxPayloadBytes = 80;
    for (auto limit : {std::int64_t{65536}, std::int64_t{80}}) {
      options.maxPayloadBytes = limit;
      auto logger = make(options);
      if (c.inbound)
        inbound(*logger, writeEnvelope("r1", c.name, c.payload, "request"));
      else
        logger->logOutbound({"ws-1"}, writeEventEnvelope(c.name, c.payload));
      auto records = payloadRecords(lines_);
      ASSERT_EQ(records.size(), 1u) << c.name;
      const std::string logged = records[0]["payload"];
      for (const auto& record : lines_.records())
        for (const auto& secret : c.secrets)
          EXPECT_EQ(record.message.find(secret), std::string::npos) << c.name << " " << secret;
      if (limit == 65536) {
        EXPECT_NE(logged.find("[redacted]"), std::string::npos) << c.name;
        for (const auto& member : c.members)
          EXPECT_NE(logged.find(member), std::string::npos) << c.name << " " << member;
      }
      lines_.take();
    }
  }
}

TEST_F(WsPayloadLoggerTest, AFrameThatIsNotJsonIsLoggedWithItsSizesOnly) {
  auto logger = make();
  const std::string broken = R"({"op":"server/auth/offline-login","password":"Cut-Off-Secre)";
  inbound(*logger, broken);
  logger->logOutbound({"ws-2"}, broken);
  auto records = payloadRecords(lines_);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r["payload_bytes"], broken.size());
    EXPECT_EQ(r["payload_logged_bytes"], 0);
    EXPECT_FALSE(r.contains("payload"));
  }
  for (const auto& record : lines_.records())
    EXPECT_EQ(record.message.find("Cut-Off"), std::string::npos);
}

// 70,000 nested levels once overflowed the stack of the secret redaction; a frame nested
// deeper than any JSON the server takes is no JSON to the logger either.
TEST_F(WsPayloadLoggerTest, AFrameNestedAHundredThousandLevelsIsLoggedWithItsSizesOnly) {
  auto logger = make();
  std::string deep = R"({"password":"Deep-Secret","a":)";
  for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(100001, '}');
  inbound(*logger, deep);
  logger->logOutbound({"ws-2"}, deep);
  auto records = payloadRecords(lines_);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r["payload_bytes"], deep.size());
    EXPECT_EQ(r["payload_logged_bytes"], 0);
  }
  for (const auto& record : lines_.records())
    EXPECT_EQ(record.message.find("Deep-Secret"), std::string::npos);
}

TEST_F(WsPayloadLoggerTest, BroadcasterLogsBeforeHandingOnAndWorksWithEitherPartMissing) {
  auto inner = std::make_shared<RecordingBroadcaster>();
  WsPayloadLogger::Options off;
  off.enabled = false;
  const std::string frame = push("server/status", {{"status", "IDLE"}});

  LoggingWsBroadcaster disabled(inner, make(off));
  disabled.broadcast({"ws-1"}, frame);
  EXPECT_TRUE(payloadRecords(lines_).empty());
  ASSERT_EQ(inner->sent.size(), 1u);

  // The record is there by the time the inner broadcaster sees the frame.
  struct Checking : IWsBroadcaster {
    const mx::test::CapturedLogLines* lines;
    std::size_t recordsSeen = 0;
    void broadcast(const std::vector<std::string>&, const std::string&) override {
      recordsSeen = payloadRecords(*lines).size();
    }
  };
  auto checking = std::make_shared<Checking>();
  checking->lines = &lines_;
  LoggingWsBroadcaster logging(checking, make());
  logging.broadcast({"ws-1", "ws-2"}, frame);
  EXPECT_EQ(checking->recordsSeen, 1u);

  LoggingWsBroadcaster noInner(nullptr, make());
  noInner.broadcast({"ws-1"}, frame);
  EXPECT_EQ(payloadRecords(lines_).size(), 2u);
  LoggingWsBroadcaster noLogger(inner, nullptr);
  noLogger.broadcast({"ws-3"}, frame);
  ASSERT_EQ(inner->sent.size(), 2u);
  EXPECT_EQ(inner->sent[1].first, std::vector<std::string>{"ws-3"});
  EXPECT_EQ(payloadRecords(lines_).size(), 2u);
}

}  // namespace
}  // namespace mx::ws
