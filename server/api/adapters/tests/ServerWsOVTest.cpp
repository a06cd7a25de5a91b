#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "AuthErrors.h"
#include "CapturedLogLines.h"
#include "NetworkNotFoundError.h"
#include "ServerWsOV.h"
#include "WsFakes.h"
#include "WsSubscriptionStore.h"

namespace {

using mx::ws::WsEnvelope;
using nlohmann::json;
namespace model = org::openapitools::server::model;

// Records each call as a line; `thrower` makes the next call throw instead.
class FakeServerOperations : public mx::ws::IServerWsOperations {
 public:
  json serverConfigGet() override {
    hit("config");
    return {{"port", 3080}};
  }
  model::SessionUserUpdate sessionUserGet() override {
    hit("user/get");
    model::SessionUserUpdate user;
    user.setEmail("a@b.example");
    return user;
  }
  model::MessageStatusResponse sessionUserPost(const model::SessionUserUpdate& update) override {
    hit("user/post " + update.getEmail());
    return ok("Session user updated");
  }
  model::ServerAuthState serverAuthStateGet() override {
    hit("auth/state");
    return {};
  }
  model::OfflineAccountRegistrationResponse serverAuthOfflineAccountPost(
      const model::OfflineAccountRegistration& request) override {
    hit("account " + std::to_string(request.getRegistrationProof().size()));
    return {};
  }
  model::OfflineSessionResponse serverAuthOfflineLoginPost(
      const model::OfflineLoginRequest& request) override {
    hit("login " + request.getEmail());
    return {};
  }
  model::OfflineSessionResponse serverAuthOfflineResumePost(
      const model::OfflineResumeRequest&) override {
    hit("resume");
    return {};
  }
  model::MessageStatusResponse serverSettingsPost(
      const std::map<std::string, json>& patch) override {
    hit("settings " + json(patch).dump());
    return ok("Settings saved");
  }
  model::FirmwareUpdateBatchResult serverTolvexFirmwareUpdateBatchPost(
      const model::FirmwareUpdateBatchStartRequest& request) override {
    hit("batch " + std::to_string(request.getDeviceIds().size()));
    model::FirmwareUpdateBatchResult result;
    result.setBatchId("b-1");
    return result;
  }
  model::MessageStatusResponse serverInterfacesIndexEnabledPut(
      int index, const model::NetworkInterfaceSetEnabledRequest& request) override {
    hit("interface " + std::to_string(index) + " " + std::to_string(request.getEnabled()));
    return ok("Interface updated");
  }
  mx::ws::FirmwareUpdateBatchSession getFirmwareUpdateBatchSession() override {
    hit("batch session");
    return batchSession;
  }
  bool abortFirmwareUpdateSession(const std::string& sessionId) override {
    hit("abort " + sessionId);
    return sessionId == "fw-1";
  }
  std::string sessionLogsGet() override {
    hit("logs");
    return "/home/u/.local/share/Marlix/logs/marlix-server-s1.log";
  }

  std::function<void()> thrower;
  std::vector<std::string> calls;
  mx::ws::FirmwareUpdateBatchSession batchSession;

 private:
  void hit(const std::string& call) {
    if (thrower) thrower();
    calls.push_back(call);
  }
  static model::MessageStatusResponse ok(const std::string& message) {
    model::MessageStatusResponse r;
    r.setMessage(message);
    r.setStatus("success");
    return r;
  }
};

class ServerWsOVTest : public ::testing::Test {
 protected:
  std::vector<json> send(ServerWsOV& adapter, const std::string& type, const std::string& op,
                         const json& payload = {}) {
    session_->sent.clear();
    adapter.handleEnvelope(
        session_, WsEnvelope{"r1", type, op, payload.is_null() ? "" : payload.dump()}, store_);
    std::vector<json> frames;
    for (const auto& text : session_->sent) frames.push_back(json::parse(text));
    return frames;
  }
  std::vector<json> send(const std::string& type, const std::string& op, const json& payload = {}) {
    return send(adapter_, type, op, payload);
  }
  static json error(const std::string& op, const std::string& code, const std::string& message) {
    return {{"id", "r1"},
            {"op", op},
            {"payload", {{"code", code}, {"message", message}}},
            {"type", "error"}};
  }

  std::shared_ptr<FakeServerOperations> ops_ = std::make_shared<FakeServerOperations>();
  ServerWsOV adapter_{ops_,
                      [] {
                        return json{{"revision", 3}};
                      },
                      [](const json& body) {
                        return json{{"saved", body}};
                      }};
  mx::ws::WsSubscriptionStore store_;
  std::shared_ptr<mx::ws::test::FakeSession> session_ =
      std::make_shared<mx::ws::test::FakeSession>("ws-8");
};

TEST_F(ServerWsOVTest, SubscriptionsAndTheFirmwareSessionAtOnce) {
  ops_->batchSession.active = true;
  ops_->batchSession.sessionId = "fw-1";
  ops_->batchSession.progress = 40;
  ops_->batchSession.items.push_back({"d1", "q1", "firmware", "upload", "p", "m", "f.bin", "", 55});
  auto frames = send("subscribe", "server/firmware-update-session");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["payload"], json({{"ack", "subscribe"}}));
  EXPECT_EQ(frames[1], json({{"id", ""},
                             {"op", "server/firmware-update-session"},
                             {"payload",
                              {{"active", true},
                               {"sessionId", "fw-1"},
                               {"progress", 40},
                               {"items",
                                {{{"deviceId", "d1"},
                                  {"requestId", "q1"},
                                  {"kind", "firmware"},
                                  {"stage", "upload"},
                                  {"phase", "p"},
                                  {"message", "m"},
                                  {"firmwareFilename", "f.bin"},
                                  {"webFilename", ""},
                                  {"progress", 55}}}}}},
                             {"type", "event"}}));
  EXPECT_EQ(send("subscribe", "server/status").size(), 1u);
  EXPECT_EQ(store_.subscribers("server/status"), std::vector<std::string>{"ws-8"});
  EXPECT_EQ(send("unsubscribe", "server/status")[0]["payload"], json({{"ack", "unsubscribe"}}));
  EXPECT_TRUE(store_.subscribers("server/status").empty());
  for (int i = 0; i < 128; ++i) store_.subscribe("server/t" + std::to_string(i), "ws-8");
  EXPECT_EQ(send("subscribe", "server/status"),
            (std::vector<json>{
                error("server/status", "BAD_SUBSCRIPTION", "Invalid or excessive subscription")}));
  EXPECT_EQ(send("publish", "server/config"),
            (std::vector<json>{error("server/config", "BAD_TYPE", "Unsupported message type")}));
  session_->open = false;
  EXPECT_TRUE(send("request", "server/config").empty());
}

TEST_F(ServerWsOVTest, RequestsReachTheirOperationsWithWrappedOrBareBodies) {
  struct Case {
    std::string op;
    json payload;
    std::string call;  // empty: no operation call
    json reply;        // null: not checked
  };
  const json patch = {{"server", {{"tickIntervalMs", 10}}}};
  const std::vector<Case> cases = {
      {"server/config", {}, "config", {{"port", 3080}}},
      {"server/session/user/get", {}, "user/get", {{"email", "a@b.example"}}},
      {"server/session/user/post",
       {{"sessionUserUpdate", {{"email", "c@d.example"}}}},
       "user/post c@d.example",
       {{"message", "Session user updated"}, {"status", "success"}}},
      {"server/auth/state", {}, "auth/state", json()},
      {"server/auth/offline-account",
       {{"registration", {{"registrationProof", "abc"}}}},
       "account 3",
       json()},
      {"server/auth/offline-login",
       {{"request", {{"email", "e@f.example"}, {"password", "pw"}}}},
       "login e@f.example",
       json()},
      {"server/auth/offline-resume", {{"request", {{"offlineTicket", "t"}}}}, "resume", json()},
      {"server/settings", {{"settingsPatch", patch}}, "settings " + patch.dump(), json()},
      {"server/settings",
       patch,
       "settings " + patch.dump(),
       {{"message", "Settings saved"}, {"status", "success"}}},
      {"server/dashboard/workspace/get", {}, "", {{"revision", 3}}},
      {"server/dashboard/workspace/put", {{"layout", 1}}, "", {{"saved", {{"layout", 1}}}}},
      {"server/tolvex/firmware-update-batch",
       {{"firmwareUpdateBatchStartRequest", {{"deviceIds", {"a", "b"}}}}},
       "batch 2",
       json()},
      {"server/tolvex/firmware-update-batch", {{"deviceIds", {"a"}}}, "batch 1", json()},
      {"server/firmware-update-session/abort",
       {{"sessionId", "other"}},
       "abort other",
       {{"aborted", false}}},
      {"server/firmware-update-session/abort",
       {{"sessionId", "fw-1"}},
       "abort fw-1",
       {{"aborted", true}}},
      // Only the file's name: the folders above it are the user's own.
      {"server/session/logs", {}, "logs", {{"path", "marlix-server-s1.log"}}},
  };
  for (const auto& c : cases) {
    ops_->calls.clear();
    auto frames = send("request", c.op, c.payload);
    ASSERT_EQ(frames.size(), 1u) << c.op;
    EXPECT_EQ(frames[0]["type"], "response") << c.op << frames[0].dump();
    EXPECT_EQ(frames[0]["id"], "r1");
    EXPECT_EQ(frames[0]["op"], c.op);
    if (!c.reply.is_null()) {
      EXPECT_EQ(frames[0]["payload"], c.reply) << c.op;
    }
    EXPECT_EQ(ops_->calls,
              c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.op;
  }
}

TEST_F(ServerWsOVTest, SetEnabledSendsItsEventBeforeTheResponse) {
  auto frames = send("request", "server/interfaces/set-enabled", {{"index", 2}, {"enabled", true}});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], json({{"id", ""},
                             {"op", "server/interfaces/update/completed"},
                             {"payload",
                              {{"requestId", "r1"},
                               {"index", 2},
                               {"enabled", true},
                               {"result", "success"},
                               {"message", "Interface updated"}}},
                             {"type", "event"}}));
  EXPECT_EQ(frames[1]["type"], "response");
  // A float is truncated and a boolean reads as 0 or 1.
  for (const auto& [index, read] :
       std::vector<std::pair<json, int>>{{2.9, 2}, {true, 1}, {-1.5, -1}}) {
    ops_->calls.clear();
    send("request", "server/interfaces/set-enabled", {{"index", index}, {"enabled", false}});
    EXPECT_EQ(ops_->calls, std::vector<std::string>{"interface " + std::to_string(read) + " 0"})
        << index.dump();
  }
}

TEST_F(ServerWsOVTest, FailuresAnswerWithTheirOwnCodes) {
  struct Case {
    const char* name;
    std::string op;
    json payload;
    std::function<void()> thrower;
    std::string code, message;
    bool realTextLogged;
  };
  const std::string retry(mx::ws::kInternalErrorText);
  const std::vector<Case> cases = {
      {"missing member", "server/auth/offline-login", json::object(), nullptr, "BAD_PAYLOAD",
       "request is required", false},
      {"missing session user",
       "server/session/user/post",
       {{"x", 1}},
       nullptr,
       "BAD_PAYLOAD",
       "sessionUserUpdate is required",
       false},
      {"patch not an object",
       "server/settings",
       {{"settingsPatch", 5}},
       nullptr,
       "BAD_PAYLOAD",
       "settingsPatch must be an object",
       false},
      {"index too big",
       "server/interfaces/set-enabled",
       {{"index", 1e20}, {"enabled", true}},
       nullptr,
       "BAD_PAYLOAD",
       "index is out of range",
       false},
      {"index past 32 bits",
       "server/interfaces/set-enabled",
       {{"index", 4294967296LL}, {"enabled", true}},
       nullptr,
       "BAD_PAYLOAD",
       "index is out of range",
       false},
      {"enabled not boolean",
       "server/interfaces/set-enabled",
       {{"index", 2}, {"enabled", 1}},
       nullptr,
       "INTERNAL_ERROR",
       retry,
       true},
      {"session locked",
       "server/session/user/post",
       {{"sessionUserUpdate", json::object()}},
       [] { throw mx::auth::SessionLockedError("Another user is signed in"); },
       "SESSION_LOCKED",
       "Another user is signed in",
       false},
      {"sign-in refused",
       "server/auth/offline-login",
       {{"request", {{"email", "a"}, {"password", "b"}}}},
       [] { throw mx::auth::OfflineAuthError("invalid_credentials", "Wrong e-mail or password"); },
       "invalid_credentials",
       "Wrong e-mail or password",
       false},
      {"rate limited",
       "server/auth/offline-resume",
       {{"request", {{"offlineTicket", "t"}}}},
       [] { throw mx::auth::OfflineRateLimitedError("too_many_attempts", "Wait a minute"); },
       "too_many_attempts",
       "Wait a minute",
       false},
      {"user post inherits the sign-in code",
       "server/session/user/post",
       {{"sessionUserUpdate", json::object()}},
       [] { throw mx::auth::OfflineAuthError("session_user_unverified", "Not verified"); },
       "session_user_unverified",
       "Not verified",
       false},
      {"interface not found",
       "server/interfaces/set-enabled",
       {{"index", 9}, {"enabled", true}},
       [] { throw mx::core::NetworkNotFoundError("Network interface not found"); },
       "NOT_FOUND",
       "Network interface not found",
       false},
      {"core's invalid argument", "server/settings", json::object(),
       [] { throw std::invalid_argument("server.tickIntervalMs must be a number"); }, "BAD_PAYLOAD",
       "server.tickIntervalMs must be a number", false},
      {"unexpected failure",
       "server/config",
       {},
       [] { throw std::runtime_error("disk full"); },
       "INTERNAL_ERROR",
       retry,
       true},
      {"unexpected sign-in failure",
       "server/auth/offline-login",
       {{"request", {{"email", "a"}, {"password", "Typed-Secret"}}}},
       [] { throw std::runtime_error("Typed-Secret rejected"); },
       "INTERNAL_ERROR",
       retry,
       false},
      {"no workspace",
       "server/dashboard/workspace/get",
       {},
       nullptr,
       "INTERNAL_ERROR",
       retry,
       true},
      {"status is no request",
       "server/status",
       {},
       nullptr,
       "UNKNOWN_OP",
       "Unknown server WS operation",
       false},
      {"no log file yet",
       "server/session/logs",
       {},
       [] { throw std::runtime_error("Log file not found"); },
       "INTERNAL_ERROR",
       retry,
       false},
  };
  ServerWsOV noWorkspace(ops_, nullptr, nullptr);
  for (const auto& c : cases) {
    mx::test::CapturedLogLines lines;
    ops_->thrower = c.thrower;
    ops_->calls.clear();
    auto frames = send(noWorkspace, "request", c.op, c.payload);
    ASSERT_EQ(frames.size(), 1u) << c.name;  // no event for a failed set-enabled either
    EXPECT_EQ(frames[0], error(c.op, c.code, c.message)) << c.name;
    EXPECT_TRUE(ops_->calls.empty()) << c.name;
    bool logged = false;
    for (const char* text :
         {"disk full", "type must be boolean", "Dashboard workspace storage is unavailable"})
      logged = logged || !lines.linesWith(text).empty();
    EXPECT_EQ(logged, c.realTextLogged) << c.name;
    EXPECT_TRUE(lines.linesWith("Typed-Secret").empty()) << c.name;
  }
  ops_->thrower = nullptr;
  EXPECT_EQ(send("request", "server/tolvex/firmware-catalog")[0]["type"], "error");
}

}  // namespace
