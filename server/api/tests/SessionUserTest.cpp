// The session user through ServerApiOV over a store with offline accounts, the single-user lock
// and recording crash reporting.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "AuthErrors.h"
#include "Keldra.h"
#include "OVLogSession.h"
#include "OfflineSessionLock.h"
#include "ScopedEnvironment.h"
#include "ServerApiFakes.h"
#include "ServerApiOV.h"
#include "SessionUserTestSupport.h"
#include "SettingsRepository.h"
#include "StoreTestSupport.h"
#include "UserAccountRepository.h"

namespace {

using mx::auth::SessionIdentity;
using nlohmann::json;
using server_api_test::SessionUserFixture;

class SessionUserTest : public SessionUserFixture {};

TEST_F(SessionUserTest, IdentifyingUpdatesAndTheirRefusals) {
  struct Case {
    const char* name;
    std::function<void(SessionUserTest&)> before;
    json update;
    const char* outcome;  // the reply's message, or the refusal
    SessionIdentity lockAfter;
    OVLogging::SessionUser userAfter;
  };
  const SessionIdentity free{};
  const SessionIdentity alice{"u1", "alice@example.com", false};
  const OVLogging::SessionUser nobody{};
  const OVLogging::SessionUser aliceUser{"u1", " Alice@Example.com", "Alice", false};
  const Case cases[] = {
      {"a name alone clears", {}, {{"name", "Alice"}}, "User cleared", free, nobody},
      {"guest while an account holds the lock",
       [&](SessionUserTest& t) { t.lock.acquire(alice, true); },
       {{"guest", true}},
       "SessionLockedError",
       alice,
       nobody},
      {"guest with a free lock takes no lock",
       {},
       {{"guest", true}},
       "User updated",
       free,
       OVLogging::SessionUser{{}, {}, {}, true}},
      {"a stored account's uid without sign-in",
       {},
       {{"id", "u1"}, {"email", "alice@example.com"}},
       "session_user_unverified",
       free,
       nobody},
      {"only the e-mail of a stored account",
       {},
       {{"email", "alice@example.com"}},
       "session_user_unverified",
       free,
       nobody},
      {"the verified account with another e-mail",
       [](SessionUserTest& t) { t.api->recordVerifiedAccount("u1", "alice@example.com"); },
       {{"id", "u1"}, {"email", "mallory@example.com"}},
       "session_user_unverified",
       free,
       nobody},
      {"the verified account takes the lock",
       [](SessionUserTest& t) { t.api->recordVerifiedAccount("u1", "ALICE@example.com "); },
       {{"id", "u1"}, {"email", " Alice@Example.com"}, {"name", "Alice"}},
       "User updated",
       alice,
       aliceUser},
      {"a verified user without a stored account takes no free lock",
       [](SessionUserTest& t) { t.api->recordVerifiedAccount("u9", "nine@example.com"); },
       {{"id", "u9"}},
       "User updated",
       free,
       OVLogging::SessionUser{"u9", "", "", false}},
      {"a guest forgets the verified account",
       [](SessionUserTest& t) {
         t.api->recordVerifiedAccount("u1", "alice@example.com");
         t.post({{"guest", true}});
       },
       {{"id", "u1"}, {"email", "alice@example.com"}},
       "session_user_unverified",
       free,
       OVLogging::SessionUser{{}, {}, {}, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.before) c.before(*this);
    EXPECT_EQ(outcome(c.update), c.outcome);
    EXPECT_EQ(lock.holder(), c.lockAfter);
    const OVLogging::SessionUser user = session->sessionUser();
    EXPECT_EQ(user.userId, c.userAfter.userId);
    EXPECT_EQ(user.email, c.userAfter.email);
    EXPECT_EQ(user.displayName, c.userAfter.displayName);
    EXPECT_EQ(user.guest, c.userAfter.guest);
  }
}

TEST_F(SessionUserTest, SetUserReachesHooksAndCrashReporting) {
  api->recordVerifiedAccount("u1", "alice@example.com");
  EXPECT_EQ(outcome({{"id", "u1"}, {"email", "alice@example.com"}, {"name", "Alice"}}),
            "User updated");
  EXPECT_EQ(userSet, 1);
  EXPECT_EQ(switched, 0);
  EXPECT_EQ(telemetry.scheduled, 1);
  ASSERT_EQ(telemetry.users.size(), 1u);
  EXPECT_EQ(telemetry.users[0],
            (json{{"id", "u1"}, {"email", "alice@example.com"}, {"username", "Alice"}}));

  const auto read = api->sessionUserGet();
  EXPECT_EQ(read.getId(), "u1");
  EXPECT_EQ(read.getName(), "Alice");
  EXPECT_FALSE(read.guestIsSet());

  // Alice holds the lock until she signs out.
  EXPECT_EQ(outcome({{"guest", true}}), "SessionLockedError");
  EXPECT_EQ(switched, 0);
  lock.release(lock.holder());
  EXPECT_EQ(outcome({{"guest", true}}), "User updated");
  EXPECT_EQ(switched, 1);
  EXPECT_TRUE(api->sessionUserGet().getGuest());
  EXPECT_FALSE(api->sessionUserGet().idIsSet());
}

TEST_F(SessionUserTest, SignOutAndSwitchEndTheOfflineTicket) {
  struct Case {
    const char* name;
    bool keepsLock;
    json update;  // after u1 signed in
    bool lockHeldAfter;
  };
  const Case cases[] = {
      {"sign-out frees the lock", false, json::object(), false},
      {"sign-out while an active rig runs keeps the lock", true, json::object(), true},
      {"a switch to another verified user", false, {{"id", "u9"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    keepsLock = c.keepsLock;
    ASSERT_TRUE(accounts.setTicket("u1", "ticket-hash-1", "2030-01-01T00:00:00Z"));
    api->recordVerifiedAccount("u1", "alice@example.com");
    ASSERT_EQ(outcome({{"id", "u1"}, {"email", "alice@example.com"}}), "User updated");
    ASSERT_EQ(ticketHashColumn("u1"), "ticket-hash-1");
    if (c.update.contains("id")) {
      lock.release(lock.holder());
      api->recordVerifiedAccount("u9", "");
    }
    const int switchedBefore = switched;
    outcome(c.update);
    EXPECT_EQ(switched, switchedBefore + 1);
    EXPECT_EQ(lock.isHeld(), c.lockHeldAfter);
    EXPECT_EQ(ticketHashColumn("u1"), "NULL");
  }
}

}  // namespace
