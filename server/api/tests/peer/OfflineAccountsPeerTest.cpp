// Offline registration, sign-in, resume and the auth state through ServerApiOV over the
// SQLite store, with injected clocks and proofs signed by the openssl command line.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "AuthErrors.h"
#include "OfflineProofs.h"
#include "PasswordHashing.h"
#include "SessionUserTestSupport.h"
#include "TimeText.h"

namespace {

using mx::auth::SessionIdentity;
using nlohmann::json;
using server_api_test::ProofClaims;
namespace model = org::openapitools::server::model;

constexpr const char* kBobPassword = "correct horse";

class OfflineAccountsPeerTest : public server_api_test::SessionUserFixture {
 public:
  void SetUp() override {
    MX_SKIP_WITHOUT_PROGRAM("openssl");
    SessionUserFixture::SetUp();
    signer = std::make_unique<mx::test::OpensslSigner>();
    api->setRegistrationProofKeys({{server_api_test::kTestProofKid, signer->publicKey(), true}});
  }

  std::string proof(const ProofClaims& claims) {
    return server_api_test::signedProof(*signer, claims, nowSeconds);
  }

  // What an operation answered: "ok", the account error's code, "SessionLockedError", or the
  // text of any other error.
  std::string run(const std::function<void()>& operation) {
    try {
      operation();
      return "ok";
    } catch (const mx::auth::CodedAccountError& error) {
      lastMessage = error.what();
      return error.code();
    } catch (const mx::auth::SessionLockedError&) {
      return "SessionLockedError";
    } catch (const std::exception& error) {
      lastMessage = error.what();
      return error.what();
    }
  }

  std::string registerAccount(const json& body) {
    return run([&] {
      lastTicket = api->serverAuthOfflineAccountPost(body.get<model::OfflineAccountRegistration>())
                       .getOfflineTicket();
    });
  }
  std::string registerBob(const std::string& jti = "jti-bob") {
    return registerAccount(
        {{"registrationProof", proof({"b1", "Bob@Example.com", "password", jti})},
         {"password", kBobPassword}});
  }
  std::string login(const std::string& email, const std::string& password) {
    return run([&] {
      lastTicket =
          api->serverAuthOfflineLoginPost(
                 json{{"email", email}, {"password", password}}.get<model::OfflineLoginRequest>())
              .getOfflineTicket();
    });
  }
  std::string resume(const std::string& ticket) {
    return run([&] {
      lastTicket = api->serverAuthOfflineResumePost(
                          json{{"offlineTicket", ticket}}.get<model::OfflineResumeRequest>())
                       .getOfflineTicket();
    });
  }
  UserAccountRecord bob() { return accounts.findByUid("b1").value(); }
  std::string at(int64_t seconds) {
    return formatIso8601Utc(std::chrono::system_clock::from_time_t(seconds));
  }

  std::unique_ptr<mx::test::OpensslSigner> signer;
  std::string lastTicket;
  std::string lastMessage;
};

// One case's own store, lock and core.
class FreshAccounts : public OfflineAccountsPeerTest {
 public:
  FreshAccounts() { SetUp(); }
  ~FreshAccounts() override { TearDown(); }
  void TestBody() override {}
};

TEST_F(OfflineAccountsPeerTest, WrongPasswordsLockTheAccountOnTheSchedule) {
  ASSERT_EQ(registerBob(), "ok");
  struct Case {
    uint32_t count;
    int64_t lockMinutes;
  };
  const Case cases[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0},  {5, 1},
                        {6, 2}, {7, 4}, {8, 8}, {9, 15}, {10, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(login("bob@example.com", "wrong"), "invalid_credentials");
    EXPECT_EQ(lastMessage, "Invalid email or password");
    EXPECT_EQ(bob().failed_attempts, c.count);
    EXPECT_EQ(bob().lockout_until, c.lockMinutes == 0 ? "" : at(nowSeconds + c.lockMinutes * 60));
    if (c.lockMinutes == 0) continue;
    // Inside the lockout even the right password is refused, and nothing is counted.
    nowSeconds += c.lockMinutes * 60 - 1;
    EXPECT_EQ(login("bob@example.com", kBobPassword), "too_many_attempts");
    EXPECT_EQ(lastMessage, "Too many failed attempts. Please wait and try again.");
    EXPECT_EQ(bob().failed_attempts, c.count);
    nowSeconds += 1;  // the lockout ends at its stamp
  }
  EXPECT_EQ(login("bob@example.com", kBobPassword), "ok");
  EXPECT_EQ(bob().failed_attempts, 0u);
  EXPECT_EQ(bob().lockout_until, "");
  EXPECT_EQ(bob().last_login_at, at(nowSeconds));
}

TEST_F(OfflineAccountsPeerTest, RefusalsOfRegistrationAndSignIn) {
  struct Case {
    const char* name;
    std::function<void(OfflineAccountsPeerTest&)> before;
    std::function<std::string(OfflineAccountsPeerTest&)> attempt;
    const char* outcome;
    const char* message;
    SessionIdentity lockAfter;
  };
  const SessionIdentity free{};
  const SessionIdentity bobIdentity{"b1", "bob@example.com", false};
  auto withBob = [](OfflineAccountsPeerTest& t) { ASSERT_EQ(t.registerBob(), "ok"); };
  auto bobSignedOut = [](OfflineAccountsPeerTest& t) {
    ASSERT_EQ(t.registerBob(), "ok");
    t.lock.release(t.lock.holder());
  };
  const Case cases[] = {
      {"a valid proof registers and takes the lock",
       {},
       [](auto& t) { return t.registerBob(); },
       "ok",
       nullptr,
       bobIdentity},
      {"a proof under an unknown key",
       {},
       [](auto& t) {
         t.api->setRegistrationProofKeys({});
         return t.registerBob();
       },
       "invalid_registration_proof",
       "Marlix could not verify this online sign-in. Please sign in again.",
       free},
      {"an empty proof",
       {},
       [](auto& t) {
         return t.registerAccount({{"registrationProof", ""}});
       },
       "registrationProof is required",
       nullptr,
       free},
      {"a reused proof leaves the lock free", bobSignedOut, [](auto& t) { return t.registerBob(); },
       "registration_proof_used",
       "This online sign-in was already registered. Please sign in again.", free},
      {"a reused proof keeps the lock of its holder", withBob,
       [](auto& t) { return t.registerBob(); }, "registration_proof_used", nullptr, bobIdentity},
      {"a password account without a password leaves the lock free",
       {},
       [](auto& t) {
         return t.registerAccount(
             {{"registrationProof", t.proof({"c1", "carol@example.com", "password", "jti-c"})}});
       },
       "password is required for password accounts",
       nullptr,
       free},
      {"another account holds the lock", withBob,
       [](auto& t) {
         return t.registerAccount(
             {{"registrationProof", t.proof({"c1", "carol@example.com", "google", "jti-c"})}});
       },
       "SessionLockedError", nullptr, bobIdentity},
      {"the e-mail is trimmed and lower-cased", bobSignedOut,
       [](auto& t) { return t.login(" \tBOB@example.COM\r\n", kBobPassword); }, "ok", nullptr,
       bobIdentity},
      {"an empty password", bobSignedOut, [](auto& t) { return t.login("bob@example.com", ""); },
       "email and password are required", nullptr, free},
      {"a blank e-mail", bobSignedOut, [](auto& t) { return t.login(" \t", "x"); },
       "email and password are required", nullptr, free},
      {"a Google account has no offline password",
       {},
       [](auto& t) {
         EXPECT_EQ(t.registerAccount({{"registrationProof",
                                       t.proof({"g1", "gina@example.com", "google", "jti-g"})},
                                      {"password", "ignored"}}),
                   "ok");
         EXPECT_FALSE(t.accounts.findByUid("g1")->password.has_value());
         return t.login("gina@example.com", "ignored");
       },
       "password_unavailable_offline",
       "This account signs in with Google. Reconnect to the internet to sign in.",
       SessionIdentity{"g1", "gina@example.com", false}},
      {"an expired account signs in without a password check", bobSignedOut,
       [](auto& t) {
         t.nowSeconds += 15811200;
         const std::string outcome = t.login("bob@example.com", "wrong");
         EXPECT_EQ(t.bob().failed_attempts, 0u);
         return outcome;
       },
       "offline_expired", "Offline access has expired. Connect to the internet and sign in again.",
       free},
      {"another account holds the lock at sign-in", bobSignedOut,
       [](auto& t) {
         t.lock.acquire({"x9", "xavier@example.com", false}, true);
         return t.login("bob@example.com", kBobPassword);
       },
       "SessionLockedError", nullptr, SessionIdentity{"x9", "xavier@example.com", false}},
      {"without an account store",
       {},
       [](auto& t) {
         t.api->setUserAccountRepository(nullptr);
         return t.login("bob@example.com", kBobPassword);
       },
       "User accounts are not available in this build",
       nullptr,
       free},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshAccounts t;
    if (c.before) c.before(t);
    EXPECT_EQ(c.attempt(t), c.outcome);
    if (c.message != nullptr) {
      EXPECT_EQ(t.lastMessage, c.message);
    }
    EXPECT_EQ(t.lock.holder(), c.lockAfter);
  }
}

TEST_F(OfflineAccountsPeerTest, UnknownAddressAndWrongPasswordLookAlike) {
  ASSERT_EQ(registerBob(), "ok");
  const auto secondsOf = [](const auto& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  nowSeconds += 3600;
  const double unknown =
      secondsOf([&] { EXPECT_EQ(login("nobody@example.com", "wrong"), "invalid_credentials"); });
  const std::string unknownMessage = lastMessage;
  const double wrong =
      secondsOf([&] { EXPECT_EQ(login("bob@example.com", "wrong"), "invalid_credentials"); });
  EXPECT_EQ(unknownMessage, lastMessage);
  // Each answer waits for a whole derivation; one that skipped it would take a few
  // milliseconds. The wrong password's answer also waits for the store's write of the failure
  // count, which takes what the disk takes, so the two are not held against each other.
  const mx::auth::StoredPassword stored = bob().password.value();
  const double derivation =
      secondsOf([&] { EXPECT_FALSE(mx::auth::verifyPassword("wrong", stored)); });
  EXPECT_GT(unknown, 0.5 * derivation) << unknown << " s against " << derivation << " s";
  EXPECT_GT(wrong, 0.5 * derivation) << wrong << " s against " << derivation << " s";
}

// The core's password checks, recorded on their way to the real derivation.
class OfflineAccountsCheckedPeerTest : public OfflineAccountsPeerTest {
 public:
  OfflineAccountsCheckedPeerTest() {
    verifyPassword = [this](std::string_view password, const mx::auth::StoredPassword& stored) {
      checked.push_back(stored);
      return mx::auth::verifyPassword(password, stored);
    };
  }
  std::vector<mx::auth::StoredPassword> checked;
};

TEST_F(OfflineAccountsCheckedPeerTest, AnUnknownAddressCostsOneWholeDerivation) {
  ASSERT_EQ(registerBob(), "ok");
  checked.clear();
  EXPECT_EQ(login("nobody@example.com", "wrong"), "invalid_credentials");
  EXPECT_EQ(login("bob@example.com", "wrong"), "invalid_credentials");
  // The unknown address is checked against fixed texts of the stored password's algorithm and
  // count (the same work), the known one against its own.
  const mx::auth::StoredPassword stored = bob().password.value();
  ASSERT_EQ(checked.size(), 2u);
  EXPECT_EQ(checked[0], mx::auth::dummyStoredPassword());
  EXPECT_EQ(checked[0].algorithm, stored.algorithm);
  EXPECT_EQ(checked[0].iterations, stored.iterations);
  EXPECT_EQ(checked[1], stored);
}

TEST_F(OfflineAccountsPeerTest, EachTicketResumesOnceAndTheOneBeforeItFails) {
  ASSERT_EQ(registerBob(), "ok");
  std::vector<std::string> tickets{lastTicket};
  const struct {
    const char* name;
    std::function<std::string(OfflineAccountsPeerTest&)> step;
  } steps[] = {
      {"resume with the registration's ticket", [&](auto& t) { return t.resume(tickets.back()); }},
      {"resume with the resumed ticket", [&](auto& t) { return t.resume(tickets.back()); }},
      {"sign in", [](auto& t) { return t.login("bob@example.com", kBobPassword); }},
      {"resume with the sign-in's ticket", [&](auto& t) { return t.resume(tickets.back()); }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(s.step(*this), "ok");
    EXPECT_EQ(session->sessionUser().userId, "b1");
    EXPECT_EQ(bob().ticket_expires_at, bob().offline_expires_at);
    EXPECT_NE(lastTicket, tickets.back());
    for (const std::string& old : tickets) EXPECT_EQ(resume(old), "invalid_ticket");
    tickets.push_back(lastTicket);
  }
  // Every ticket expires with the account, however often it was renewed.
  nowSeconds += 15811200;
  EXPECT_EQ(resume(tickets.back()), "offline_expired");
  EXPECT_EQ(lastMessage, "Offline access has expired. Connect to the internet and sign in again.");
  EXPECT_EQ(bob().ticket_hash, "");
  EXPECT_EQ(ticketHashColumn("b1"), "NULL");
  EXPECT_EQ(resume(tickets.back()), "invalid_ticket");
  EXPECT_EQ(resume(""), "offlineTicket is required");
}

TEST_F(OfflineAccountsPeerTest, FailedResumesAreLimitedButAValidTicketAlwaysResumes) {
  ASSERT_EQ(registerBob(), "ok");
  const std::string valid = lastTicket;
  for (int miss = 1; miss <= 20; ++miss) {
    monotonicSeconds += 10;
    ASSERT_EQ(resume("guess-" + std::to_string(miss)), "invalid_ticket") << miss;
  }
  EXPECT_EQ(lastMessage, "Saved sign-in is no longer valid. Please sign in again.");
  EXPECT_EQ(resume("guess-21"), "too_many_attempts");
  EXPECT_EQ(lastMessage, "Too many attempts. Please wait a moment and try again.");
  EXPECT_EQ(resume(valid), "ok");
  EXPECT_EQ(resume(lastTicket), "ok");
  // The window opened with the first miss; exactly 300 s later it is still full.
  monotonicSeconds = 1010 + 300;
  EXPECT_EQ(resume("guess-22"), "too_many_attempts");
  monotonicSeconds += 1;
  EXPECT_EQ(resume("guess-23"), "invalid_ticket");
}

TEST_F(OfflineAccountsPeerTest, AfterAnOfflineSignInTheSessionUserIsVerifiedUntilSignOut) {
  ASSERT_EQ(registerBob(), "ok");
  lock.release(lock.holder());
  const int scheduledBefore = telemetry.scheduled;
  ASSERT_EQ(login("bob@example.com", kBobPassword), "ok");
  EXPECT_EQ(telemetry.scheduled, scheduledBefore + 1);
  ASSERT_FALSE(telemetry.users.empty());
  EXPECT_EQ(telemetry.users.back(), (json{{"id", "b1"}, {"email", "bob@example.com"}}));
  EXPECT_EQ(outcome({{"id", "b1"}, {"email", "bob@example.com"}, {"name", "Bob"}}), "User updated");
  EXPECT_EQ(outcome(json::object()), "User cleared");
  EXPECT_EQ(outcome({{"id", "b1"}, {"email", "bob@example.com"}}), "session_user_unverified");
}

TEST_F(OfflineAccountsPeerTest, AuthStateReportsTheLockAndTheLastAccountAlsoWhenExpired) {
  auto state = [this] { return json(api->serverAuthStateGet()); };
  ASSERT_EQ(registerBob(), "ok");
  lock.release(lock.holder());
  ASSERT_EQ(login("bob@example.com", kBobPassword), "ok");
  const std::string expires = bob().offline_expires_at;
  EXPECT_EQ(expires, at(nowSeconds + 15811200));
  EXPECT_EQ(state(), (json{{"userAccountsEnabled", true},
                           {"singleUserLockHeld", true},
                           {"lockedEmail", "bob@example.com"},
                           {"lockedProvider", "password"},
                           {"lastAccountEmail", "bob@example.com"},
                           {"hasOfflineAccount", true},
                           {"offlinePasswordAvailable", true},
                           {"offlineExpiresAt", expires}}));
  lock.release(lock.holder());
  nowSeconds += 15811200;
  EXPECT_EQ(state(), (json{{"userAccountsEnabled", true},
                           {"singleUserLockHeld", false},
                           {"lastAccountEmail", "bob@example.com"},
                           {"hasOfflineAccount", false},
                           {"offlinePasswordAvailable", false},
                           {"offlineExpiresAt", expires}}));
  api->setUserAccountRepository(nullptr);
  EXPECT_EQ(state(), (json{{"userAccountsEnabled", false},
                           {"singleUserLockHeld", false},
                           {"hasOfflineAccount", false},
                           {"offlinePasswordAvailable", false}}));
}

}  // namespace
