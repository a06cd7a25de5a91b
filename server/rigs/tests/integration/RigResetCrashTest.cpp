// kill -9 of a process that keeps resetting and refilling rigs: afterwards each rig is whole
// or empty, never half reset, and the store passes its integrity check.

#include <SQLiteCpp/Transaction.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "../../../db/tests/StoreTestSupport.h"
#include "DatabaseResetRepository.h"

using namespace store_test;
using namespace std::chrono_literals;

namespace {

// A forked child fills three rigs, reports readiness through a pipe, and then resets and refills
// them in turn until the parent kills it. The parent reopens the same store and counts what is
// left of each rig. A fill is one transaction, so a whole rig has kRows history rows and its one
// settings row, and any other mix except none at all means a torn write.
constexpr int kRows = 10000;
const std::vector<std::string> kRigs = {"rig-a", "rig-b", "rig-c"};

void fillRig(Keldra& store, const std::string& rig) {
  auto guard = store.lock();
  SQLite::Database& db = store.database();
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  // The recursive query counts n from 1 to kRows and inserts one row for each n, which serves as
  // both ts and value.
  SQLite::Statement rows(db,
                         "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE "
                         "n < ?2) INSERT INTO sensor_history (rigId, deviceId, sensorId, ts, "
                         "value) SELECT ?1, 'd', 0, n, n FROM c");
  rows.bind(1, rig);
  rows.bind(2, kRows);
  rows.exec();
  SQLite::Statement setting(db, "INSERT INTO settings (key, value) VALUES ('rig:' || ?, '{}')");
  setting.bind(1, rig);
  setting.exec();
  transaction.commit();
}

}  // namespace

TEST(RigResetCrashTest, KilledResetLeavesEachRigWholeOrEmpty) {
  TempFolder root;
  const Keldra::Options options = optionsIn(root.path());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves only through _exit or the kill, so it never runs the destructor of its copy
  // of root, which belongs to the parent. It opens its own store because a SQLite connection must
  // not be carried across a fork.
  if (pid == 0) {
    ::close(fds[0]);
    try {
      Keldra store(options);
      for (const std::string& rig : kRigs) fillRig(store, rig);
      DatabaseResetRepository reset(store, [] { return std::string("user"); });
      (void)!::write(fds[1], "r", 1);
      for (size_t i = 0;; ++i) {
        const std::string& rig = kRigs[i % kRigs.size()];
        // Code 2 marks a refused reset, 1 an exception.
        if (!reset.resetRig(rig)) ::_exit(2);
        fillRig(store, rig);
      }
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(fds[1]);
  char ready = 0;
  // If the child dies before it is ready, its end of the pipe closes and read returns 0, so the
  // test fails instead of hanging.
  ASSERT_EQ(::read(fds[0], &ready, 1), 1);
  ::close(fds[0]);
  std::this_thread::sleep_for(700ms);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

  Keldra store(options);
  int empty = 0;
  for (const std::string& rig : kRigs) {
    auto guard = store.lock();
    SQLite::Statement rows(store.database(),
                           "SELECT (SELECT count(*) FROM sensor_history WHERE rigId = ?1), "
                           "(SELECT count(*) FROM settings WHERE key = 'rig:' || ?1)");
    rows.bind(1, rig);
    ASSERT_TRUE(rows.executeStep());
    const int history = rows.getColumn(0).getInt();
    const int settings = rows.getColumn(1).getInt();
    EXPECT_TRUE((history == kRows && settings == 1) || (history == 0 && settings == 0))
        << rig << ": " << history << " rows, " << settings << " settings";
    empty += history == 0;
  }
  EXPECT_LE(empty, 1);  // only the rig between its reset and its refill
  auto guard = store.lock();
  EXPECT_EQ(store.database().execAndGet("PRAGMA integrity_check").getString(), "ok");
}
