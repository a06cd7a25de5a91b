#pragma once

// ServerApiOV over a store with one offline account ("u1", alice@example.com), the single-user
// lock, recording hooks and crash reporting, for the session-user tests.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "AuthErrors.h"
#include "Keldra.h"
#include "OVLogSession.h"
#include "OfflineSessionLock.h"
#include "ScopedEnvironment.h"
#include "ServerApiFakes.h"
#include "ServerApiOV.h"
#include "SettingsRepository.h"
#include "StoreTestSupport.h"
#include "UserAccountRepository.h"

namespace server_api_test {

class SessionUserFixture : public ::testing::Test {
 public:
  void SetUp() override {
    mx::test::ScopedEnvironment::set("MARLIX_WRITABLE_ROOT", root.path().string());
    session = std::make_unique<OVLogging::LogSession>("session-user-test");
    mx::api::ServerApiOV::Collaborators collaborators;
    collaborators.settings = std::make_shared<SettingsRepository>(keldra);
    collaborators.links = &links;
    collaborators.networkManagers = &managers;
    collaborators.telemetry = &telemetry;
    collaborators.verifyPassword = verifyPassword;
    collaborators.onSessionUserSet = [this] { ++userSet; };
    collaborators.onSessionUserSwitched = [this] { ++switched; };
    collaborators.keepsSessionLock = [this] { return keepsLock; };
    collaborators.clock = [this] { return std::chrono::system_clock::from_time_t(nowSeconds); };
    collaborators.monotonicClock = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::seconds(monotonicSeconds));
    };
    api = std::make_unique<mx::api::ServerApiOV>(collaborators, session.get());
    api->setUserAccountRepository(&accounts);
    api->setSessionLock(&lock);
    UserAccountRecord alice;
    alice.uid = "u1";
    alice.email = "alice@example.com";
    alice.display_name = "Alice";
    alice.auth_provider = "password";
    ASSERT_TRUE(accounts.upsertAccount(alice));
  }

  void reset() {
    lock.release(lock.holder());
    session->clearSessionUser();
    api->forgetVerifiedAccount();
    keepsLock = false;
    userSet = switched = 0;
  }

  void post(const nlohmann::json& body) {
    api->sessionUserPost(body.get<org::openapitools::server::model::SessionUserUpdate>());
  }

  // The reply's message, "SessionLockedError", or the refusal's code.
  std::string outcome(const nlohmann::json& body) {
    try {
      return api->sessionUserPost(body.get<org::openapitools::server::model::SessionUserUpdate>())
          .getMessage();
    } catch (const mx::auth::SessionLockedError&) {
      return "SessionLockedError";
    } catch (const mx::auth::OfflineAuthError& error) {
      return error.code();
    }
  }

  // The ticket_hash column as the sqlite3 program prints it, "NULL" for SQL NULL.
  std::string ticketHashColumn(const std::string& uid) {
    const std::string command =
        "sqlite3 -cmd '.nullvalue NULL' '" + (root.path() / "data" / "keldra.db").string() +
        "' \"SELECT ticket_hash FROM user_accounts WHERE uid='" + uid + "'\"";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    for (int c; (c = std::fgetc(pipe)) != EOF;)
      if (c != '\n') out.push_back(char(c));
    ::pclose(pipe);
    return out;
  }

  mx::test::ScopedEnvironment environment{"MARLIX_WRITABLE_ROOT"};
  store_test::TempFolder root;
  Keldra keldra{store_test::optionsIn(root.path())};
  UserAccountRepository accounts{keldra};
  mx::auth::OfflineSessionLock lock;
  FakeNetworkManagers managers;
  FakeLinkManager links;
  FakeTelemetry telemetry;
  std::unique_ptr<OVLogging::LogSession> session;
  std::unique_ptr<mx::api::ServerApiOV> api;
  // The core's password check when set before SetUp; else its own.
  std::function<bool(std::string_view, const mx::auth::StoredPassword&)> verifyPassword;
  int64_t nowSeconds = 1767225600;  // 2026-01-01T00:00:00Z
  int64_t monotonicSeconds = 1000;
  bool keepsLock = false;
  int userSet = 0;
  int switched = 0;
};

}  // namespace server_api_test
