// The session, telemetry, Rig and rig runtime routes through the real HTTP layer, with curl as
// the client.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ApiRoutesFixture.h"

namespace mx::http {
namespace {

using nlohmann::json;
using Who = peer::ApiRoutesFixture::Who;

class ApiRoutesPeerTest : public peer::ApiRoutesFixture {};

// The body as JSON, or the text itself when it is not JSON.
json bodyOf(const peer::CurlAnswer& answer) {
  json parsed = json::parse(answer.body, nullptr, false);
  return parsed.is_discarded() ? json(answer.body) : parsed;
}

TEST_F(ApiRoutesPeerTest, RequestsAndTheirAnswers) {
  const std::string rig = createRig("Main");
  const std::string other = createRig("Foyer");
  const json forbidden = {{"code", "forbidden"}, {"message", "A session user is required"}};
  const json busy = {{"code", "runtime_busy"}, {"message", "runtime_busy"}};
  std::string deep;  // 100,000 levels of {"a":
  for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
  deep += "1" + std::string(100000, '}');
  const json archiveRefused = {{"code", "forbidden"},
                               {"message", "Sign in and open this Rig to back it up."}};
  const json syncRefused = {{"code", "forbidden"}, {"message", "Sign in to sync this Rig."}};
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    Who who;
    unsigned status;
    json expect;  // the whole body; a text: the body begins with it
  };
  const Case cases[] = {
      // Session and telemetry.
      {"POST",
       "/api/server/session/user",
       "",
       Who::Nobody,
       400,
       {{"message", "Invalid JSON body"}, {"status", 400}}},
      {"POST",
       "/api/server/session/user",
       "{not json",
       Who::Nobody,
       400,
       {{"message", "Request body is not valid JSON (error at byte 3)"}, {"status", 400}}},
      // Bytes that are not UTF-8: the reply names the position, not the bytes.
      {"POST",
       "/api/server/session/user",
       "{\"id\xde\xc5\":1}",
       Who::Nobody,
       400,
       {{"message", "Request body is not valid JSON (error at byte 6)"}, {"status", 400}}},
      {"POST",
       "/api/rigs",
       "{\"name\xde\xc5\":1}",
       Who::Guest,
       400,
       {{"code", "invalid_request"},
        {"message", "Request body is not valid JSON (error at byte 8)"}}},
      {"POST",
       "/api/server/session/user",
       R"({"id":5})",
       Who::Nobody,
       400,
       {{"message", "Request body is not acceptable: type must be string, but is number"},
        {"status", 400}}},
      // Deep enough that a copy of the value would overflow the stack.
      {"POST",
       "/api/server/session/user",
       deep,
       Who::Nobody,
       400,
       {{"message", "Request body nests deeper than 256 levels (at byte 1281)"}, {"status", 400}}},
      {"POST",
       "/api/rigs",
       deep,
       Who::Guest,
       400,
       {{"code", "invalid_request"},
        {"message", "Request body nests deeper than 256 levels (at byte 1281)"}}},
      {"POST", "/api/server/session/user", R"({"id":"u1","email":"alice@example.com"})",
       Who::Nobody, 403, "{\"code\":\"session_user_unverified\",\"message\":"},
      {"POST",
       "/api/server/session/user",
       R"({"guest":true})",
       Who::Nobody,
       200,
       {{"message", "User updated"}, {"status", "ok"}}},
      {"GET", "/api/server/session/user", "", Who::Guest, 200, {{"guest", true}}},
      {"POST",
       "/api/server/session/user",
       R"({"name":"only"})",
       Who::Guest,
       200,
       {{"message", "User cleared"}, {"status", "ok"}}},
      {"GET",
       "/api/server/session/logs",
       "",
       Who::Nobody,
       404,
       {{"message", "Log file not found"}, {"status", 404}}},
      {"POST",
       "/api/server/telemetry/consent",
       "",
       Who::Nobody,
       400,
       {{"message", "Invalid JSON body"}, {"status", 400}}},
      {"POST",
       "/api/server/telemetry/consent",
       R"({"granted":"yes"})",
       Who::Nobody,
       400,
       {{"message", "Missing boolean field 'granted'"}, {"status", 400}}},
      {"POST",
       "/api/server/telemetry/consent",
       R"([true])",
       Who::Nobody,
       400,
       {{"message", "Missing boolean field 'granted'"}, {"status", 400}}},
      {"POST",
       "/api/server/telemetry/consent",
       R"({"granted":false})",
       Who::Nobody,
       200,
       {{"message", "Telemetry disabled"}, {"status", "ok"}}},
      {"POST",
       "/api/server/telemetry/feedback-artifacts",
       "bytes",
       Who::Nobody,
       400,
       {{"message", "Telemetry session is not initialized"}, {"status", 400}}},
      // Rigs.
      {"GET", "/api/rigs", "", Who::Nobody, 403, forbidden},
      {"GET", "/api/rigs/" + rig, "", Who::Nobody, 403, forbidden},
      {"PUT", "/api/rigs/" + rig, "{broken", Who::Nobody, 403, forbidden},
      {"DELETE", "/api/rigs/" + rig, "", Who::Nobody, 403, forbidden},
      {"POST", "/api/rigs", "{broken", Who::Nobody, 403, forbidden},
      {"POST",
       "/api/rigs",
       "{broken",
       Who::Guest,
       400,
       {{"code", "invalid_request"},
        {"message", "Request body is not valid JSON (error at byte 2)"}}},
      {"POST", "/api/rigs", R"({"name":" "})", Who::Guest, 400, "{\"code\":\"invalid_rig\""},
      {"DELETE", "/api/rigs/nope", "", Who::Guest, 404, "{\"code\":\"rig_not_found\""},
      {"GET", "/api/rigs/" + rig + "/archive", "", Who::Guest, 403, archiveRefused},
      {"GET", "/api/rigs/" + rig + "/archive", "", Who::User, 403, archiveRefused},
      {"GET", "/api/rigs/" + rig + "/cloud-sync", "", Who::Guest, 403, syncRefused},
      {"GET", "/api/rigs/" + rig + "/cloud-sync", "", Who::User, 200, {{"pendingReset", nullptr}}},
      {"POST",
       "/api/rigs/" + rig + "/cloud-reset-ack",
       "{broken",
       Who::Nobody,
       400,
       {{"code", "invalid_request"}, {"message", "The cloud reset acknowledgement was invalid."}}},
      {"POST", "/api/rigs/" + rig + "/cloud-reset-ack", R"({"eventId":"e1"})", Who::Guest, 403,
       syncRefused},
      {"POST", "/api/rigs/" + rig + "/cloud-reset-ack", R"(["eventId"])", Who::User, 403,
       syncRefused},
      {"POST", "/api/rigs/" + rig + "/cloud-reset-ack", R"({"other":1})", Who::User, 403,
       syncRefused},
      {"POST",
       "/api/rigs/" + rig + "/cloud-reset-ack",
       R"({"eventId":7})",
       Who::User,
       400,
       {{"code", "invalid_request"}, {"message", "The cloud reset acknowledgement was invalid."}}},
      {"POST",
       "/api/rigs/" + rig + "/cloud-reset-ack",
       R"({"eventId":"e1"})",
       Who::User,
       404,
       {{"acknowledged", false}}},
      // Rig runtime.
      {"GET", "/api/rig/runtime", "", Who::Nobody, 403, forbidden},
      {"POST", "/api/rig/runtime", R"({"mode":"discover"})", Who::Nobody, 403, forbidden},
      {"DELETE", "/api/rig/runtime", "", Who::Nobody, 403, forbidden},
      {"POST", "/api/rig/discovery", "", Who::Nobody, 403, forbidden},
      {"GET", "/api/rig/discovery/universes", "", Who::Nobody, 403, forbidden},
      {"POST",
       "/api/rig/runtime",
       "{broken",
       Who::Nobody,
       400,
       {{"code", "invalid_request"},
        {"message", "Request body is not valid JSON (error at byte 2)"}}},
      {"POST",
       "/api/rig/runtime",
       deep,
       Who::Nobody,
       400,
       {{"code", "invalid_request"},
        {"message", "Request body nests deeper than 256 levels (at byte 1281)"}}},
      {"POST",
       "/api/rig/runtime",
       R"({"mode":"active"})",
       Who::Guest,
       400,
       {{"code", "invalid_request"}, {"message", "rigId is required for active mode"}}},
      {"POST",
       "/api/rig/runtime",
       R"({"mode":"discover","rigId":"x"})",
       Who::Guest,
       400,
       {{"code", "invalid_request"}, {"message", "rigId is not allowed in discover mode"}}},
      {"POST",
       "/api/rig/runtime",
       R"({"mode":"discover","x":1})",
       Who::Guest,
       400,
       {{"code", "invalid_request"}, {"message", "request contains unsupported fields"}}},
      {"POST",
       "/api/rig/runtime",
       R"({"a":1,"b":2,"c":3})",
       Who::Guest,
       400,
       {{"code", "invalid_request"}, {"message", "mode is required"}}},
      {"POST",
       "/api/rig/runtime",
       R"({"mode":"active","rigId":"nope"})",
       Who::Guest,
       404,
       {{"code", "rig_not_found"}, {"message", "rig_not_found"}}},
      {"POST", "/api/rig/discovery", "", Who::Guest, 409, busy},
      {"DELETE", "/api/rig/runtime", "", Who::Guest, 200, "{\"activeRigId\":"},
      // With a Rig open.
      {"POST", "/api/rig/runtime", R"({"mode":"active","rigId":")" + rig + "\"}", Who::User, 200,
       "{\"activeRigId\":\"" + rig + "\""},
      {"GET", "/api/rig/discovery/universes", "", Who::User, 409, busy},
      {"DELETE", "/api/rigs/" + rig, "", Who::User, 409, "{\"code\":\"runtime_busy\""},
      {"PUT", "/api/rigs/" + other,
       R"({"name":"Foyer 2","scopeMode":"all","selectedUniverses":[]})", Who::User, 409,
       "{\"code\":\"runtime_busy\""},
      {"GET", "/api/rigs/" + other + "/archive", "", Who::User, 403, archiveRefused},
      {"DELETE", "/api/rig/runtime", "", Who::User, 200, "{\"activeRigId\":null"},
      // And closed again.
      {"PUT", "/api/rigs/" + other,
       R"({"name":"Foyer 2","scopeMode":"all","selectedUniverses":[]})", Who::User, 200,
       "{\"createdAt\":"},
      {"POST", "/api/rigs", R"({"name":"Third","scopeMode":"all","selectedUniverses":[2]})",
       Who::Guest, 201, "{\"createdAt\":"},
      {"DELETE", "/api/rigs/" + other, "", Who::Guest, 200, {{"status", "ok"}}},
      {"GET", "/api/rigs/" + other, "", Who::Guest, 404, "{\"code\":\"rig_not_found\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    become(c.who);
    const peer::CurlAnswer answer = curl(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.expect.is_string())
      EXPECT_EQ(answer.body.rfind(c.expect.get<std::string>(), 0), 0u) << answer.body;
    else
      EXPECT_EQ(bodyOf(answer), c.expect);
  }
}

TEST_F(ApiRoutesPeerTest, LogDownloadAndPendingReset) {
  std::ofstream(session->logFilePath()) << "{\"message\":\"line\"}\n";
  const peer::CurlAnswer logs = curl("GET", "/api/server/session/logs");
  EXPECT_EQ(logs.status, 200u);
  EXPECT_EQ(logs.body, "{\"message\":\"line\"}\n");
  EXPECT_NE(logs.headers.find("Content-Disposition: attachment; filename=\"marlix-server-"
                              "routes-test.log\""),
            std::string::npos)
      << logs.headers;

  const std::string rig = createRig("Main");
  {
    auto guard = keldra.lock();
    keldra.database().exec(
        "INSERT INTO rig_cloud_sync (rig_id, user_id, pending_reset_event_id, "
        "pending_reset_rig_name, pending_reset_at) VALUES ('" +
        rig + "', 'u1', 'e7', 'Main', '2026-01-01T00:00:00Z')");
  }
  become(Who::User);
  EXPECT_EQ(
      bodyOf(curl("GET", "/api/rigs/" + rig + "/cloud-sync")),
      (json{{"pendingReset",
             {{"eventId", "e7"}, {"rigName", "Main"}, {"createdAt", "2026-01-01T00:00:00Z"}}}}));
  EXPECT_EQ(curl("POST", "/api/rigs/" + rig + "/cloud-reset-ack", R"({"eventId":"e6"})").status,
            404u);
  const peer::CurlAnswer acknowledged =
      curl("POST", "/api/rigs/" + rig + "/cloud-reset-ack", R"({"eventId":"e7"})");
  EXPECT_EQ(acknowledged.status, 200u);
  EXPECT_EQ(bodyOf(acknowledged), (json{{"acknowledged", true}}));
  EXPECT_EQ(curl("POST", "/api/rigs/" + rig + "/cloud-reset-ack", R"({"eventId":"e7"})").status,
            404u);
}

TEST_F(ApiRoutesPeerTest, NoRigServiceMeansNoRigRoutes) {
  core::Router router;
  registerRigRoutes(router, nullptr, keldra, session.get());
  registerRigRuntimeRoutes(router, nullptr);
  EXPECT_EQ(router.size(), 0u);
}

// A body that is not a session-user update is refused and leaves the session user as it was;
// the empty object is the one way to clear it.
TEST_F(ApiRoutesPeerTest, OnlyAnExplicitClearClearsTheSessionUser) {
  const struct {
    const char* body;
    const char* message;
  } refused[] = {
      {"[]", "The session-user update must be a JSON object, not array"},
      {R"("guest")", "The session-user update must be a JSON object, not string"},
      {"null", "The session-user update must be a JSON object, not null"},
      {"42", "The session-user update must be a JSON object, not number"},
      {R"({"user":{"id":"u1"}})", "The session-user update names none of id, email, name or guest"},
      {R"({"username":"bob","mail":"bob@example.com"})",
       "The session-user update names none of id, email, name or guest"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    become(Who::Guest);
    const peer::CurlAnswer answer = curl("POST", "/api/server/session/user", c.body);
    EXPECT_EQ(answer.status, 400u) << answer.body;
    EXPECT_EQ(bodyOf(answer), (json{{"message", c.message}, {"status", 400}}));
    EXPECT_EQ(bodyOf(curl("GET", "/api/server/session/user")), (json{{"guest", true}}));
  }
  become(Who::Guest);
  const peer::CurlAnswer cleared = curl("POST", "/api/server/session/user", "{}");
  EXPECT_EQ(bodyOf(cleared), (json{{"message", "User cleared"}, {"status", "ok"}}));
  EXPECT_EQ(bodyOf(curl("GET", "/api/server/session/user")), json::object());
}

}  // namespace
}  // namespace mx::http
