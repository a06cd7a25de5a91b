#include <gtest/gtest.h>

#include "AuthErrors.h"
#include "CapturedLogLines.h"
#include "StoreTestSupport.h"
#include "TimeText.h"
#include "repositories/UserAccountRepository.h"

using namespace store_test;
using namespace std::chrono_literals;
using mx::auth::StoredPassword;

namespace {

// Texts of the right shape; the store never derives anything.
const StoredPassword kFirstPassword{
    "pbkdf2-hmac-sha256",
    "MTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTE=", "c2FsdHNhbHRzYWx0c2FsdA==", 600000};
const StoredPassword kSecondPassword{
    "pbkdf2-hmac-sha256",
    "MjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjI=", "cGVwcGVycGVwcGVycGVwcA==", 600000};

UserAccountRecord account(std::string uid, std::string email, std::string proof = "") {
  UserAccountRecord row;
  row.uid = std::move(uid);
  row.email = std::move(email);
  row.auth_provider = "password";
  row.offline_expires_at = "2026-07-02T00:00:00Z";
  row.registration_proof_id = std::move(proof);
  return row;
}

class UserAccountRepositoryTest : public ::testing::Test {
 protected:
  UserAccountRepositoryTest() : store_(clockedOptions()), accounts_(store_) {}

  Keldra::Options clockedOptions() {
    Keldra::Options options = optionsIn(root_.path());
    options.wallClock = [this] { return now_; };
    return options;
  }
  void exec(const std::string& sql) {
    auto guard = store_.lock();
    store_.database().exec(sql);
  }
  void advance(std::chrono::seconds by) { now_ += by; }
  std::string nowText() const { return formatIso8601Utc(now_); }

  TempFolder root_;
  std::chrono::system_clock::time_point now_{1767225600s};  // 2026-01-01T00:00:00Z
  Keldra store_;
  UserAccountRepository accounts_;
};

TEST_F(UserAccountRepositoryTest, InsertThenUpdateKeepsCreatedAtAndStampsUpdatedAt) {
  UserAccountRecord row = account("uid-1", "alice@example.com", "p1");
  row.display_name = "Alice";
  row.password = kFirstPassword;
  row.ticket_hash = std::string(64, 'a');
  row.ticket_expires_at = "2026-07-02T00:00:00Z";
  row.created_at = "1999-01-01T00:00:00Z";  // the store stamps its own
  ASSERT_TRUE(accounts_.upsertAccount(row));

  std::optional<UserAccountRecord> stored = accounts_.findByUid("uid-1");
  ASSERT_TRUE(stored);
  UserAccountRecord expected = row;
  expected.created_at = expected.updated_at = "2026-01-01T00:00:00Z";
  EXPECT_EQ(*stored, expected);

  advance(90s);
  row.display_name = "Alice B.";
  row.registration_proof_id = "p2";
  ASSERT_TRUE(accounts_.upsertAccount(row));
  stored = accounts_.findByUid("uid-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->display_name, "Alice B.");
  EXPECT_EQ(stored->created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(stored->updated_at, "2026-01-01T00:01:30Z");
  EXPECT_EQ(count(store_, "SELECT count(*) FROM user_accounts"), 1);
}

TEST_F(UserAccountRepositoryTest, PasswordIsKeptClearedOrReplacedAsTheRowSays) {
  struct Step {
    const char* what;
    std::optional<StoredPassword> written;
    std::optional<StoredPassword> readBack;
  };
  const std::vector<Step> steps = {
      {"first stored", kFirstPassword, kFirstPassword},
      {"a row without one keeps it", std::nullopt, kFirstPassword},
      {"replaced", kSecondPassword, kSecondPassword},
      {"an empty one clears it", StoredPassword{}, std::nullopt},
      {"nothing stays nothing", std::nullopt, std::nullopt},
      {"stored again", kFirstPassword, kFirstPassword},
  };
  for (const Step& step : steps) {
    UserAccountRecord row = account("uid-1", "alice@example.com");
    row.password = step.written;
    ASSERT_TRUE(accounts_.upsertAccount(row)) << step.what;
    EXPECT_EQ(accounts_.findByUid("uid-1")->password, step.readBack) << step.what;
  }
  // A cleared password leaves no part behind.
  UserAccountRecord cleared = account("uid-1", "alice@example.com");
  cleared.password = StoredPassword{};
  ASSERT_TRUE(accounts_.upsertAccount(cleared));
  EXPECT_EQ(count(store_,
                  "SELECT count(*) FROM user_accounts WHERE password_algorithm = '' AND "
                  "password_hash IS NULL AND password_salt IS NULL AND password_iterations IS "
                  "NULL"),
            1);
}

TEST_F(UserAccountRepositoryTest, AnotherUidWithTheSameEmailIsRemoved) {
  ASSERT_TRUE(accounts_.upsertAccount(account("uid-old", "alice@example.com")));
  ASSERT_TRUE(accounts_.upsertAccount(account("uid-bob", "bob@example.com")));
  ASSERT_TRUE(accounts_.upsertAccount(account("uid-new", " Alice@Example.com")));
  EXPECT_FALSE(accounts_.findByUid("uid-old"));
  EXPECT_TRUE(accounts_.findByUid("uid-bob"));
  ASSERT_TRUE(accounts_.findByEmail("ALICE@example.com\r\n"));
  EXPECT_EQ(accounts_.findByEmail("ALICE@example.com\r\n")->uid, "uid-new");
  EXPECT_EQ(accounts_.findByUid("uid-new")->email, "alice@example.com");
}

TEST_F(UserAccountRepositoryTest, AProofIdIsRefusedForGoodOnceUsed) {
  ASSERT_TRUE(accounts_.upsertAccount(account("uid-1", "alice@example.com", "proof-a")));
  UserAccountRecord replay = account("uid-1", "mallory@example.com", "proof-a");
  EXPECT_THROW(accounts_.upsertAccount(replay), mx::auth::RegistrationProofReplayError);
  EXPECT_EQ(accounts_.findByUid("uid-1")->email, "alice@example.com");  // nothing written

  // The uid registers again with a new proof: its row no longer holds the old id, but the old
  // proof stays spent, for this uid and any other.
  ASSERT_TRUE(accounts_.upsertAccount(account("uid-1", "alice@example.com", "proof-b")));
  EXPECT_EQ(accounts_.findByUid("uid-1")->registration_proof_id, "proof-b");
  for (const char* uid : {"uid-1", "uid-2"}) {
    try {
      accounts_.upsertAccount(account(uid, "x@example.com", "proof-a"));
      ADD_FAILURE() << "proof-a accepted again for " << uid;
    } catch (const mx::auth::RegistrationProofReplayError& error) {
      EXPECT_STREQ(error.what(), "Offline registration proof has already been used");
    }
  }
  EXPECT_FALSE(accounts_.findByUid("uid-2"));
  EXPECT_EQ(count(store_, "SELECT count(*) FROM used_registration_proofs"), 2);
  // A proof id of a row written before the proofs table kept them counts as well.
  exec("UPDATE user_accounts SET registration_proof_id = 'proof-legacy'");
  EXPECT_THROW(accounts_.upsertAccount(account("uid-3", "c@example.com", "proof-legacy")),
               mx::auth::RegistrationProofReplayError);
  // Rows without a proof id never collide.
  EXPECT_TRUE(accounts_.upsertAccount(account("uid-4", "d@example.com")));
  EXPECT_TRUE(accounts_.upsertAccount(account("uid-5", "e@example.com")));
}

TEST_F(UserAccountRepositoryTest, MostRecentIsLatestLoginThenLatestUpdateThenSmallestUid) {
  EXPECT_FALSE(accounts_.findMostRecent());
  struct Row {
    const char* uid;
    const char* lastLogin;
    const char* updated;
  };
  struct Case {
    const char* what;
    std::vector<Row> rows;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"latest login wins",
       {{"a", "2026-01-02T00:00:00Z", "2026-01-01T00:00:00Z"},
        {"b", "2026-01-03T00:00:00Z", "2026-01-01T00:00:00Z"}},
       "b"},
      {"a login beats never, however recent the update",
       {{"a", "", "2026-12-01T00:00:00Z"}, {"b", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"}},
       "b"},
      {"same login: latest update",
       {{"a", "2026-01-02T00:00:00Z", "2026-01-05T00:00:00Z"},
        {"b", "2026-01-02T00:00:00Z", "2026-01-04T00:00:00Z"}},
       "a"},
      {"never logged in: latest update",
       {{"a", "", "2026-01-04T00:00:00Z"}, {"b", "", "2026-01-05T00:00:00Z"}},
       "b"},
      {"all equal: smallest uid",
       {{"b", "", "2026-01-04T00:00:00Z"}, {"a", "", "2026-01-04T00:00:00Z"}},
       "a"},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM user_accounts");
    for (const Row& row : c.rows) {
      ASSERT_TRUE(accounts_.upsertAccount(account(row.uid, std::string(row.uid) + "@x")));
      auto guard = store_.lock();
      SQLite::Statement set(store_.database(),
                            "UPDATE user_accounts SET last_login_at = ?, updated_at = ? WHERE "
                            "uid = ?");
      set.bind(1, row.lastLogin);
      set.bind(2, row.updated);
      set.bind(3, row.uid);
      set.exec();
    }
    ASSERT_TRUE(accounts_.findMostRecent()) << c.what;
    EXPECT_EQ(accounts_.findMostRecent()->uid, c.expected) << c.what;
  }
}

TEST_F(UserAccountRepositoryTest, TicketIsSetFoundByItsHashAndCleared) {
  ASSERT_TRUE(accounts_.upsertAccount(account("uid-1", "alice@example.com")));
  ASSERT_TRUE(accounts_.upsertAccount(account("uid-2", "bob@example.com")));
  const std::string hash(64, 'c');
  EXPECT_FALSE(accounts_.findByTicketHash(hash));
  ASSERT_TRUE(accounts_.setTicket("uid-1", hash, "2026-07-02T00:00:00Z"));
  ASSERT_TRUE(accounts_.findByTicketHash(hash));
  EXPECT_EQ(accounts_.findByTicketHash(hash)->uid, "uid-1");
  EXPECT_EQ(accounts_.findByTicketHash(hash)->ticket_expires_at, "2026-07-02T00:00:00Z");
  // One ticket belongs to one account.
  EXPECT_FALSE(accounts_.setTicket("uid-2", hash, "2026-07-02T00:00:00Z"));
  EXPECT_FALSE(accounts_.setTicket("uid-unknown", std::string(64, 'd'), ""));

  ASSERT_TRUE(accounts_.clearTicket("uid-1"));
  EXPECT_FALSE(accounts_.findByTicketHash(hash));
  EXPECT_EQ(accounts_.findByUid("uid-1")->ticket_hash, "");
  EXPECT_EQ(accounts_.findByUid("uid-1")->ticket_expires_at, "");
  EXPECT_EQ(count(store_, "SELECT count(*) FROM user_accounts WHERE ticket_hash IS NULL"), 2);
  // Accounts without a ticket are not found by an empty one.
  EXPECT_FALSE(accounts_.findByTicketHash(""));
}

TEST_F(UserAccountRepositoryTest, LoginFailuresCountUpAndASuccessResetsThem) {
  ASSERT_TRUE(accounts_.upsertAccount(account("uid-1", "alice@example.com")));
  ASSERT_TRUE(accounts_.recordLoginFailure("uid-1", 4, ""));
  ASSERT_TRUE(accounts_.recordLoginFailure("uid-1", 5, "2026-01-01T00:01:00Z"));
  std::optional<UserAccountRecord> stored = accounts_.findByUid("uid-1");
  EXPECT_EQ(stored->failed_attempts, 5u);
  EXPECT_EQ(stored->lockout_until, "2026-01-01T00:01:00Z");
  ASSERT_TRUE(accounts_.recordLoginFailure("uid-1", 4000000000u, ""));
  EXPECT_EQ(accounts_.findByUid("uid-1")->failed_attempts, 4000000000u);

  ASSERT_TRUE(accounts_.recordLoginSuccess("uid-1", "2026-01-01T00:02:00Z"));
  stored = accounts_.findByUid("uid-1");
  EXPECT_EQ(stored->failed_attempts, 0u);
  EXPECT_EQ(stored->lockout_until, "");
  EXPECT_EQ(stored->last_login_at, "2026-01-01T00:02:00Z");
  EXPECT_FALSE(accounts_.recordLoginSuccess("uid-unknown", "2026-01-01T00:02:00Z"));
  EXPECT_FALSE(accounts_.recordLoginFailure("uid-unknown", 1, ""));
}

// Only '' and the UTC form are times, so that comparing texts compares times.
TEST_F(UserAccountRepositoryTest, TimesOfAnotherFormAreRefused) {
  ASSERT_TRUE(accounts_.upsertAccount(account("uid-1", "alice@example.com")));
  mx::test::CapturedLogLines log;
  for (const char* text : {"never", "2026-01-01 00:00:00", "2026-01-01T00:00:00.5Z",
                           "2026-01-01T00:00:00+00:00", "20260101T000000Z"}) {
    UserAccountRecord row = account("uid-1", "alice@example.com");
    row.offline_expires_at = text;
    EXPECT_FALSE(accounts_.upsertAccount(row)) << text;
    EXPECT_FALSE(accounts_.recordLoginFailure("uid-1", 5, text)) << text;
    EXPECT_FALSE(accounts_.recordLoginSuccess("uid-1", text)) << text;
    EXPECT_FALSE(accounts_.setTicket("uid-1", std::string(64, 'e'), text)) << text;
  }
  std::optional<UserAccountRecord> stored = accounts_.findByUid("uid-1");
  EXPECT_EQ(*stored, [&] {
    UserAccountRecord unchanged = account("uid-1", "alice@example.com");
    unchanged.created_at = unchanged.updated_at = "2026-01-01T00:00:00Z";
    return unchanged;
  }());
  EXPECT_FALSE(log.linesWith("UserAccountRepository::upsertAccount failed").empty());
  EXPECT_FALSE(log.linesWith("UserAccountRepository::recordLoginFailure failed").empty());
}

TEST_F(UserAccountRepositoryTest, AnythingLessThanAWholePasswordReadsAsNone) {
  struct Case {
    const char* what;
    const char* edit;
    bool hasPassword;
  };
  const std::vector<Case> cases = {
      {"whole", "", true},
      {"no hash", "password_hash = NULL", false},
      {"no salt", "password_salt = NULL", false},
      {"no algorithm", "password_algorithm = ''", false},
      {"no iterations", "password_iterations = NULL", true},  // refused by the check later
  };
  for (const Case& c : cases) {
    UserAccountRecord row = account("uid-1", "alice@example.com");
    row.password = kFirstPassword;
    ASSERT_TRUE(accounts_.upsertAccount(row));
    if (*c.edit) exec(std::string("UPDATE user_accounts SET ") + c.edit);
    EXPECT_EQ(accounts_.findByUid("uid-1")->password.has_value(), c.hasPassword) << c.what;
  }
}

TEST_F(UserAccountRepositoryTest, AStoreErrorIsLoggedAndAnsweredWithNothing) {
  ASSERT_TRUE(accounts_.upsertAccount(account("uid-1", "alice@example.com")));
  exec("ALTER TABLE user_accounts RENAME TO user_accounts_moved");
  mx::test::CapturedLogLines log;
  EXPECT_FALSE(accounts_.findByUid("uid-1"));
  EXPECT_FALSE(accounts_.findByEmail("alice@example.com"));
  EXPECT_FALSE(accounts_.findMostRecent());
  EXPECT_FALSE(accounts_.upsertAccount(account("uid-2", "bob@example.com", "proof-x")));
  EXPECT_FALSE(accounts_.clearTicket("uid-1"));
  EXPECT_EQ(log.linesWith("UserAccountRepository::findByUid failed").size(), 1u);
  EXPECT_EQ(log.linesWith("UserAccountRepository::findMostRecent failed").size(), 1u);
  EXPECT_EQ(log.linesWith("UserAccountRepository::upsertAccount failed").size(), 1u);
  // The proof id of a failed upsert is not spent.
  exec("ALTER TABLE user_accounts_moved RENAME TO user_accounts");
  EXPECT_TRUE(accounts_.upsertAccount(account("uid-2", "bob@example.com", "proof-x")));
}

}  // namespace
