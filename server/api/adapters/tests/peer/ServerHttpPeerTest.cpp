// The server routes through ServerHttpOV behind the real HTTP layer, asked by curl and by
// python3's http.client, with offline accounts in a store and proofs signed by openssl.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "AdapterRoutesFixture.h"
#include "AuthErrors.h"
#include "CapturedLogLines.h"
#include "OfflineProofs.h"
#include "ServerHttpOV.h"

namespace mx::http {
namespace {

using nlohmann::json;
namespace model = org::openapitools::server::model;

constexpr const char* kPassword = "pw-Secret-7741";

using ServerHttpPeerTest = peer::AdapterRoutesFixture;
using peer::expectBody;

TEST_F(ServerHttpPeerTest, RequestsAndTheirAnswers) {
  using Step = std::function<void(ServerHttpPeerTest&)>;
  struct Case {
    const char* name;
    Step before;
    const char* method;
    std::string path;
    std::string body;  // "$PROOF": a fresh proof for Bob, "$TICKET": his latest ticket
    unsigned status;
    json expect;
    const char* notLogged = nullptr;  // a text no record may hold
    Step after = {};
  };
  auto retryText = std::string(kRetryText);
  const std::string registration =
      R"({"registrationProof":"$PROOF","password":")" + std::string(kPassword) + "\"}";
  const std::string rightLogin =
      R"({"email":" BOB@example.com","password":")" + std::string(kPassword) + "\"}";
  const std::string resumeBody = R"({"offlineTicket":"$TICKET"})";
  const Step xavierHoldsTheLock = [](auto& t) {
    t.lock.release(t.lock.holder());
    t.lock.acquire({"x9", "xavier@example.com", false}, true);
  };
  const Step freeTheLock = [](auto& t) { t.lock.release(t.lock.holder()); };
  const Step fillTheResumeLimiter = [](auto& t) {
    for (int i = 0; i < 30; ++i) {
      try {
        t.server->serverAuthOfflineResumePost(
            json{{"offlineTicket", "guess"}}.get<model::OfflineResumeRequest>());
      } catch (const mx::auth::OfflineRateLimitedError&) {
        return;
      } catch (const mx::auth::OfflineAuthError&) {
      }
    }
  };
  const Case cases[] = {
      // Accounts.
      {"registration",
       {},
       "POST",
       "/api/server/auth/offline-account",
       registration,
       200,
       {{"status", "ok"},
        {"message", "Account registered for offline use"},
        {"uid", "b1"},
        {"email", "bob@example.com"}}},
      {"registration without a password",
       {},
       "POST",
       "/api/server/auth/offline-account",
       R"({"registrationProof":"$PROOF"})",
       400,
       {{"code", "invalid_request"}, {"message", "password is required for password accounts"}}},
      {"registration with a forged proof",
       {},
       "POST",
       "/api/server/auth/offline-account",
       R"({"registrationProof":"e30.e30.AAAA","password":"x"})",
       401,
       {{"code", "invalid_registration_proof"},
        {"message", "Marlix could not verify this online sign-in. Please sign in again."}}},
      {"registration body without its proof",
       {},
       "POST",
       "/api/server/auth/offline-account",
       R"({"password":"x"})",
       400,
       "{\"message\":"},
      {"sign-in",
       {},
       "POST",
       "/api/server/auth/offline-login",
       rightLogin,
       200,
       {{"status", "ok"}, {"uid", "b1"}, {"email", "bob@example.com"}, {"provider", "password"}}},
      {"wrong password",
       {},
       "POST",
       "/api/server/auth/offline-login",
       R"({"email":"bob@example.com","password":"nope"})",
       401,
       {{"code", "invalid_credentials"}, {"message", "Invalid email or password"}}},
      {"blank e-mail",
       {},
       "POST",
       "/api/server/auth/offline-login",
       R"({"email":"  ","password":"nope"})",
       400,
       {{"code", "invalid_request"}, {"message", "email and password are required"}}},
      {"sign-in body without a password",
       {},
       "POST",
       "/api/server/auth/offline-login",
       R"({"email":"bob@example.com"})",
       400,
       "{\"message\":"},
      // The session user of an offline sign-in, until sign-out.
      {"session user after the sign-in",
       {},
       "POST",
       "/api/server/session/user",
       R"({"id":"b1","email":"bob@example.com"})",
       200,
       {{"status", "ok"}}},
      {"sign-out",
       {},
       "POST",
       "/api/server/session/user",
       "{}",
       200,
       {{"message", "User cleared"}}},
      {"session user after sign-out",
       {},
       "POST",
       "/api/server/session/user",
       R"({"id":"b1","email":"bob@example.com"})",
       403,
       {{"code", "session_user_unverified"}}},
      {"sign-in while another account holds the lock",
       xavierHoldsTheLock,
       "POST",
       "/api/server/auth/offline-login",
       rightLogin,
       409,
       {{"code", "session_locked"}},
       nullptr,
       freeTheLock},
      {"sign-in for a ticket",
       {},
       "POST",
       "/api/server/auth/offline-login",
       rightLogin,
       200,
       {{"status", "ok"}}},
      {"resume with a wrong ticket",
       {},
       "POST",
       "/api/server/auth/offline-resume",
       R"({"offlineTicket":"guess"})",
       401,
       {{"code", "invalid_ticket"},
        {"message", "Saved sign-in is no longer valid. Please sign in again."}}},
      {"a wrong ticket at a full limiter",
       fillTheResumeLimiter,
       "POST",
       "/api/server/auth/offline-resume",
       R"({"offlineTicket":"guess"})",
       429,
       {{"code", "too_many_attempts"},
        {"message", "Too many attempts. Please wait a moment and try again."}}},
      {"a valid ticket at a full limiter",
       {},
       "POST",
       "/api/server/auth/offline-resume",
       resumeBody,
       200,
       {{"status", "ok"}, {"uid", "b1"}}},
      {"auth state",
       {},
       "GET",
       "/api/server/auth/state",
       "",
       200,
       {{"userAccountsEnabled", true},
        {"singleUserLockHeld", true},
        {"lockedEmail", "bob@example.com"},
        {"lockedProvider", "password"},
        {"hasOfflineAccount", true},
        {"offlinePasswordAvailable", true}}},
      {"an account operation that fails unexpectedly",
       [](auto& t) { t.server->setUserAccountRepository(nullptr); },
       "POST",
       "/api/server/auth/offline-resume",
       resumeBody,
       500,
       {{"code", "auth_request_failed"}, {"message", "Request failed"}},
       "User accounts are not available",
       [](auto& t) { t.server->setUserAccountRepository(&t.accounts); }},
      // Firmware batch, configuration, settings and interfaces.
      {"firmware batch",
       {},
       "POST",
       "/api/server/tolvex/firmware-update-batch",
       R"({"deviceIds":["d1"]})",
       501,
       nullptr},
      {"configuration", {}, "GET", "/api/server/config", "", 200, json::object()},
      {"settings patch not an object",
       {},
       "POST",
       "/api/server/settings",
       "[1]",
       400,
       "{\"message\":"},
      {"sensor polling every 30 s",
       {},
       "POST",
       "/api/server/settings",
       R"({"server":{"sensorPolling":{"mode":"periodic","intervalSeconds":30}}})",
       400,
       {{"message", "Invalid sensor polling interval"}, {"status", 400}}},
      {"interface index -1",
       {},
       "PUT",
       "/api/server/interfaces/-1/enabled",
       R"({"enabled":false})",
       400,
       {{"message", "Network interface index must be >= 0"}, {"status", 400}}},
      {"interface index x",
       {},
       "PUT",
       "/api/server/interfaces/x/enabled",
       R"({"enabled":false})",
       400,
       {{"message", "index must be a 32-bit integer"}, {"status", 400}}},
      {"unknown interface",
       {},
       "PUT",
       "/api/server/interfaces/99/enabled",
       R"({"enabled":false})",
       404,
       {{"message", "Network interface not found"}, {"status", 404}}},
      // The server's own failure: the listener's error handler answers, not the core's text.
      {"settings the store cannot keep",
       [](auto& t) { t.keldra.database().exec("DROP TABLE IF EXISTS settings"); },
       "POST",
       "/api/server/settings",
       R"({"client":{"theme":"dark"}})",
       500,
       {{"code", "server_error"}, {"message", std::string(kErrorHandlerServerText)}}},
  };
  runtimeActive = true;  // past the runtime gate of the settings and interface routes
  auto substitute = [this](std::string body) {
    for (auto [mark, value] : {std::pair{std::string("$PROOF"), bobProof()},
                               std::pair{std::string("$TICKET"), ticket}}) {
      const size_t at = body.find(mark);
      if (at != std::string::npos) body.replace(at, mark.size(), value);
    }
    return body;
  };
  for (const Case& c : cases) {
    for (const char* client : {"curl", "python3"}) {
      SCOPED_TRACE(std::string(c.name) + " by " + client);
      if (c.before) c.before(*this);
      mx::test::CapturedLogLines log;
      const std::string body = substitute(c.body);
      const peer::CurlAnswer answer = std::string(client) == "curl"
                                          ? curl(c.method, c.path, body)
                                          : python(c.method, c.path, body);
      EXPECT_EQ(answer.status, c.status);
      expectBody(answer.body, c.expect);
      EXPECT_EQ(answer.body.find(retryText), std::string::npos);
      if (c.notLogged != nullptr) {
        EXPECT_TRUE(log.linesWith(c.notLogged).empty());
      }
      const json parsed = json::parse(answer.body, nullptr, false);
      if (parsed.is_object() && parsed.contains("offlineTicket")) {
        ticket = parsed["offlineTicket"];
        allTickets.insert(ticket);
        EXPECT_TRUE(log.linesWith(ticket).empty());
      }
      EXPECT_TRUE(log.linesWith(kPassword).empty());
      if (c.after) c.after(*this);
    }
  }

  // No secret reaches the store, its journal or any log, in any file under the root.
  ASSERT_GE(allTickets.size(), 6u);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
    // The test's own request bodies are no store or log.
    if (!entry.is_regular_file() || entry.path().filename() == "request-body" ||
        entry.path().filename() == "python-body")
      continue;
    files.push_back(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(bytes.find(kPassword), std::string::npos) << entry.path();
    for (const std::string& t : allTickets)
      EXPECT_EQ(bytes.find(t), std::string::npos) << entry.path();
  }
  EXPECT_NE(std::find(files.begin(), files.end(), "keldra.db"), files.end());
  EXPECT_NE(std::find(files.begin(), files.end(), "keldra.db-wal"), files.end());
}

}  // namespace
}  // namespace mx::http
