// kill -9 of a process that writes accounts: every reported commit is there and no row holds
// part of a password.

#include <gtest/gtest.h>

#include <sstream>

#include "KilledChild.h"
#include "StoreTestSupport.h"
#include "repositories/UserAccountRepository.h"

using namespace store_test;
using namespace std::chrono_literals;

namespace {

// Body of the child process. A line is sent only after the repository call has returned true, so a
// line the parent receives stands for a commit it may demand after the kill. An exception becomes
// an "E" line, which the test looks for.
[[noreturn]] void writeAccountsUntilKilled(const Keldra::Options& options, int fd) {
  try {
    Keldra store(options);
    UserAccountRepository accounts(store);
    // Two whole passwords and none, in turn; a torn write would mix their columns.
    const mx::auth::StoredPassword passwords[] = {
        {"pbkdf2-hmac-sha256", std::string(44, 'A'), std::string(24, 'a'), 600000},
        {"pbkdf2-hmac-sha256", std::string(44, 'B'), std::string(24, 'b'), 700000},
        {}};
    // Both writes of a round store the same i in failed_attempts, so the stored count does not go
    // down from one commit to the next.
    for (uint32_t i = 1;; ++i) {
      if (accounts.recordLoginFailure("uid-1", i, "")) report(fd, "F " + std::to_string(i));
      UserAccountRecord row;
      row.uid = "uid-1";
      row.email = "alice@example.com";
      row.auth_provider = "password";
      row.failed_attempts = i;
      // Round 1 takes the 'B' password, round 2 the empty one, round 3 the 'A' one, so consecutive
      // upserts change all the password columns together.
      row.password = passwords[i % 3];
      // A new proof id per round, so that the number of stored proofs can be held against the
      // number of the last reported upsert.
      row.registration_proof_id = "proof-" + std::to_string(i);
      if (accounts.upsertAccount(row)) report(fd, "U " + std::to_string(i));
    }
  } catch (const std::exception& error) {
    report(fd, std::string("E ") + error.what());
  }
  ::_exit(1);
}

}  // namespace

TEST(AccountCrashSafetyTest, EveryReportedCommitSurvivesKillNineAndNoPasswordIsTorn) {
  TempFolder root;
  Keldra::Options options = optionsIn(root.path());
  {
    Keldra store(options);  // migrated before the child starts, so its writes start at once
    UserAccountRecord row;
    row.uid = "uid-1";
    row.email = "alice@example.com";
    row.auth_provider = "password";
    // This row has no registration_proof_id, and the child's first recordLoginFailure finds an
    // account to count on.
    ASSERT_TRUE(UserAccountRepository(store).upsertAccount(row));
  }
  // The block above has closed the parent's store: an open SQLite connection must not be carried
  // across a fork.
  Child child = forkChild([&](int fd) { writeAccountsUntilKilled(options, fd); });
  std::string received = readReports(
      child,
      [](const std::string& text) { return std::count(text.begin(), text.end(), 'U') >= 300; },
      30s);
  killChild(child);
  // Of "U 301\nF 30" the cut "F 30" goes. Without a newline rfind gives npos, npos + 1 wraps to 0,
  // and the text becomes empty.
  received.resize(received.rfind('\n') + 1);  // only whole lines were reported
  ASSERT_EQ(received.find("E "), std::string::npos) << received;

  int64_t lastCount = 0, lastUpsert = 0;
  std::istringstream lines(received);
  for (std::string kind, value; lines >> kind >> value;) {
    // With "U 300" and then "F 301" as the last lines, lastCount is 301 and lastUpsert is 300.
    lastCount = std::max<int64_t>(lastCount, std::stoll(value));
    if (kind == "U") lastUpsert = std::stoll(value);
  }
  ASSERT_GT(lastUpsert, 0);

  Keldra store(options);
  // At least, not exactly: the kill may fall between a commit and its report, so the store may be
  // ahead of what was received.
  EXPECT_GE(count(store, "SELECT failed_attempts FROM user_accounts WHERE uid = 'uid-1'"),
            lastCount);
  EXPECT_GE(count(store, "SELECT count(*) FROM used_registration_proofs"), lastUpsert);
  EXPECT_EQ(count(store, "SELECT count(*) FROM used_registration_proofs WHERE proof_id = 'proof-" +
                             std::to_string(lastUpsert) + "'"),
            1);
  // Each row holds a whole password of one kind, or none at all.
  EXPECT_EQ(count(store,
                  "SELECT count(*) FROM user_accounts WHERE NOT ("
                  "(password_algorithm = '' AND password_hash IS NULL AND password_salt IS NULL "
                  "AND password_iterations IS NULL) OR "
                  "(password_hash = printf('%.44c', 'A') AND password_salt = printf('%.24c', 'a') "
                  "AND password_iterations = 600000) OR "
                  "(password_hash = printf('%.44c', 'B') AND password_salt = printf('%.24c', 'b') "
                  "AND password_iterations = 700000))"),
            0);
  // The upserts changed the one row of uid-1 and did not add others.
  EXPECT_EQ(count(store, "SELECT count(*) FROM user_accounts"), 1);
  auto guard = store.lock();
  EXPECT_EQ(store.database().execAndGet("PRAGMA integrity_check").getString(), "ok");
}
