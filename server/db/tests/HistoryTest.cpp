/*
 * Tests the way of sensor and universe rows through the store's HistoryWriter into their tables,
 * and the later removal of old rows by HistoryPurgeJob. The repositories only queue these rows, so
 * a test has to flush the writer or close the store before it counts them. The writer tests set
 * queue, transaction and wake limits through the store options to force one situation each. The
 * purge tests plant rows by SQL at chosen times and give the job a fixed clock, which makes the
 * cutoff exact to the millisecond.
 */
#include <SQLiteCpp/Transaction.h>

#include <atomic>
#include <thread>

#include "CapturedLogLines.h"
#include "HistoryPurgeJob.h"
#include "HistoryWriter.h"
#include "StoreTestSupport.h"
#include "repositories/ActivityLogRepository.h"
#include "repositories/SensorHistoryRepository.h"
#include "repositories/UniverseHistoryRepository.h"

using namespace store_test;
using namespace std::chrono_literals;

namespace {

// Builds a batch in which all rows share one universe and one time. Channels wrap at 512, so row
// 1400 has channel 1400 - 2 * 512 = 376.
std::vector<UniverseHistorySample> samples(int universe, int count, int64_t ts, int value = 1) {
  std::vector<UniverseHistorySample> batch;
  for (int channel = 0; channel < count; ++channel)
    batch.push_back({"artnet", universe, channel % 512, ts, value});
  return batch;
}

void exec(Keldra& store, const std::string& sql) {
  auto guard = store.lock();
  store.database().exec(sql);
}

}  // namespace

TEST(HistoryWriterTest, RowsAreQueuedWithTheirRigAndWrittenOnFlush) {
  TempFolder root;
  Keldra store(optionsIn(root.path()));
  SensorHistoryRepository sensors(store);
  UniverseHistoryRepository universes(store);
  // A row without a rig id is refused at once and does not reach the queue.
  EXPECT_FALSE(sensors.insert("", {"dev-1", 1, 1000, 2.5, 25}));
  ASSERT_TRUE(sensors.insert("rig-a", {"dev-1", 1, 1000, 2.5, 25}));
  // The two empty optionals must arrive as NULL and not as 0.
  ASSERT_TRUE(sensors.insert("rig-b", {"dev-2", 2, 2000, std::nullopt, std::nullopt}));
  universes.insertMany("rig-a", samples(1, 3, 5000));
  universes.insertMany("", samples(2, 3, 5000));
  ASSERT_TRUE(store.historyWriter().flush(5s));
  EXPECT_EQ(count(store,
                  "SELECT count(*) FROM sensor_history WHERE rigId = 'rig-a' AND "
                  "value = 2.5 AND rawValue = 25"),
            1);
  EXPECT_EQ(count(store,
                  "SELECT count(*) FROM sensor_history WHERE rigId = 'rig-b' AND "
                  "value IS NULL AND rawValue IS NULL"),
            1);
  EXPECT_EQ(count(store, "SELECT count(*) FROM universe_history WHERE rigId = 'rig-a'"), 3);
  EXPECT_EQ(count(store, "SELECT count(*) FROM universe_history"), 3);
  // Two sensor rows and three universe rows; the two calls with an empty rig id added nothing.
  EXPECT_EQ(store.historyWriter().writtenRows(), 5u);
}

TEST(HistoryWriterTest, FailingBatchIsDroppedWholeAfterOneRetry) {
  TempFolder root;
  Keldra::Options options = optionsIn(root.path());
  // Smaller than the bad batch of 1500 rows, so the writer is tempted to split it.
  options.historyTransactionRows = 1000;
  Keldra store(options);
  mx::test::CapturedLogLines log;
  // Refuses a single row by its value, so the other 1499 rows of the batch would be accepted on
  // their own.
  exec(store,
       "CREATE TRIGGER refuse BEFORE INSERT ON universe_history WHEN new.value = 99 "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  UniverseHistoryRepository universes(store);
  auto bad = samples(2, 1500, 1000);  // larger than a transaction: still kept together
  // Past the first 1000 rows: had the batch been split at the transaction size, its first part
  // would be in the table and the count of 0 below would fail.
  bad[1400].value = 99;
  universes.insertMany("rig-a", bad);
  // flush answers true although the batch was dropped: it tells that the queue has been worked
  // off, not that the rows were stored. droppedRows tells the loss.
  ASSERT_TRUE(store.historyWriter().flush(5s));
  // A good batch after the bad one shows that the writer goes on working.
  universes.insertMany("rig-a", samples(1, 600, 1000));
  ASSERT_TRUE(store.historyWriter().flush(5s));
  EXPECT_EQ(count(store, "SELECT count(*) FROM universe_history WHERE universeId = 2"), 0);
  EXPECT_EQ(count(store, "SELECT count(*) FROM universe_history WHERE universeId = 1"), 600);
  EXPECT_EQ(store.historyWriter().droppedRows(), 1500u);
  auto failures = log.linesWith("UniverseHistoryRepository::insertMany failed");
  // The batch is tried twice but logged once, with SQLite's own reason in the line.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("refused"), std::string::npos);
}

TEST(HistoryWriterTest, FullQueueRefusesNewRowsAndKeepsTheQueued) {
  TempFolder root;
  Keldra::Options options = optionsIn(root.path());
  options.historyQueueRows = 10;
  // Above the queue limit of 10, so the number of queued rows cannot wake the writer.
  options.historyWakeRows = 1000;
  options.historyInterval = 10s;  // nothing drains until the flush
  Keldra store(options);
  mx::test::CapturedLogLines log;
  SensorHistoryRepository sensors(store);
  UniverseHistoryRepository universes(store);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(sensors.insert("rig-a", {"dev", i, i, 1.0, 1}));
  universes.insertMany("rig-a", samples(1, 3, 0));  // 8 + 3 > 10: the whole batch is refused
  // The refused batch took no room: 8 queued rows plus this one and the next make 10, and the one
  // after that is refused.
  EXPECT_TRUE(sensors.insert("rig-a", {"dev", 9, 9, 1.0, 1}));
  EXPECT_TRUE(sensors.insert("rig-a", {"dev", 10, 10, 1.0, 1}));
  EXPECT_FALSE(sensors.insert("rig-a", {"dev", 11, 11, 1.0, 1}));
  // The three universe rows and the last sensor row.
  EXPECT_EQ(store.historyWriter().droppedRows(), 4u);
  // Two refusals came in quick succession, and only one of them is logged.
  EXPECT_EQ(log.linesWith("the history queue is full").size(), 1u) << "rate limited";
  ASSERT_TRUE(store.historyWriter().flush(5s));
  EXPECT_EQ(count(store, "SELECT count(*) FROM sensor_history"), 10);
  EXPECT_EQ(count(store, "SELECT count(*) FROM universe_history"), 0);
}

TEST(HistoryWriterTest, ClosingTheStoreFlushesQueuedRows) {
  TempFolder root;
  Keldra::Options options = optionsIn(root.path());
  // Neither the interval nor the wake count is reached by 512 rows in a store that is closed at
  // once, so only closing it can write them.
  options.historyInterval = 10s;
  options.historyWakeRows = 100000;
  {
    Keldra store(options);
    UniverseHistoryRepository(store).insertMany("rig-a", samples(1, 512, 7));
  }
  // A second store on the same file, so the count shows what is on disk and not what the first one
  // held in memory.
  Keldra store(options);
  EXPECT_EQ(count(store, "SELECT count(*) FROM universe_history"), 512);
}

// Fixture for the purge tests: a new store, a clock that stands still at kNowMs, and rows planted
// at exact times.
class HistoryPurgeTest : public ::testing::Test {
 protected:
  static constexpr int64_t kNowMs = 1767225600000;  // 2026-01-01T00:00:00Z
  // Two days of 86,400,000 ms before now, matching the retention of 2 that the tests pass to the
  // job.
  static constexpr int64_t kCutoff = kNowMs - 2 * 86'400'000;

  HistoryPurgeTest() : store_(optionsIn(root_.path())) {}
  Keldra::WallClock clock() {
    return [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)); };
  }
  // Puts n rows with the same time into each of the three history tables, in one transaction. The
  // activity ids are random so that they do not collide, and the 200-byte summaries make the rows
  // fill pages that the vacuum test can then free.
  void rowsAt(int64_t ts, int n = 1) {
    auto guard = store_.lock();
    SQLite::Transaction transaction(store_.database());
    SQLite::Statement sensor(store_.database(),
                             "INSERT INTO sensor_history (rigId, deviceId, sensorId, ts) VALUES "
                             "('r', 'd', 0, ?)");
    SQLite::Statement universe(store_.database(),
                               "INSERT INTO universe_history (rigId, protocol, universeId, "
                               "channel, ts, value) VALUES ('r', 'sacn', 1, 1, ?, 0)");
    SQLite::Statement activity(store_.database(),
                               "INSERT INTO device_activity_log (id, rigId, deviceId, ts, type, "
                               "summary) VALUES (lower(hex(randomblob(16))), 'r', 'd', ?, "
                               "'LABEL_UPDATE', zeroblob(200))");
    for (int i = 0; i < n; ++i) {
      for (SQLite::Statement* statement : {&sensor, &universe, &activity}) {
        statement->bind(1, ts);
        statement->exec();
        // A statement that has been stepped must be reset before SQLite accepts a new value for
        // its parameter.
        statement->reset();
      }
    }
    transaction.commit();
  }

  // root_ stands first because store_ takes its path from it while being built.
  TempFolder root_;
  Keldra store_;
};

TEST_F(HistoryPurgeTest, RowsBeforeTheCutoffGoFromAllThreeTables) {
  // Three rows one millisecond too old, one exactly at the cutoff and one from now. The row at the
  // cutoff stays, so the purge removes what is strictly older.
  rowsAt(kCutoff - 1, 3);
  rowsAt(kCutoff);
  rowsAt(kNowMs);
  HistoryPurgeJob job(store_, 2, clock());
  HistoryPurgeJob::Result result = job.run();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.deleted, (std::array<int64_t, 3>{3, 3, 3}));
  for (const char* table : {"sensor_history", "universe_history", "device_activity_log"}) {
    SCOPED_TRACE(table);
    // The row at the cutoff and the one from now.
    EXPECT_EQ(count(store_, std::string("SELECT count(*) FROM ") + table), 2);
    EXPECT_EQ(count(store_, std::string("SELECT min(ts) FROM ") + table), kCutoff);
  }
}

TEST_F(HistoryPurgeTest, RetentionBelowOneDayKeepsOneDay) {
  mx::test::CapturedLogLines log;
  // Zero and a negative number are both raised to 1, and each job logs a line about it.
  for (int days : {0, -3}) {
    HistoryPurgeJob job(store_, days, clock());
    EXPECT_EQ(job.retentionDays(), 1);
  }
  EXPECT_EQ(log.linesWith("History retention below 1 day").size(), 2u);
  // One second old: a cutoff at zero days would take this row, the one-day minimum keeps it.
  rowsAt(kNowMs - 1000);
  HistoryPurgeJob(store_, 0, clock()).run();
  EXPECT_EQ(count(store_, "SELECT count(*) FROM sensor_history"), 1);
  // There is an upper bound as well: 100000 days are cut to 36500.
  EXPECT_EQ(HistoryPurgeJob(store_, 100000, clock()).retentionDays(), 36500);
}

TEST_F(HistoryPurgeTest, FreedPagesAreGivenBackInBoundedRounds) {
  rowsAt(kCutoff - 10, 4000);
  int64_t pagesBefore = count(store_, "PRAGMA page_count");
  HistoryPurgeJob::Options options;
  // The limits for one run: up to 4 rounds of 50 pages, so 200 pages at most, and nothing more
  // once the free pages are down to the threshold of 8.
  options.vacuumThresholdPages = 8;
  options.vacuumPagesPerRound = 50;
  options.vacuumRounds = 4;
  HistoryPurgeJob::Result result = HistoryPurgeJob(store_, 2, clock(), options).run();
  EXPECT_EQ(result.deleted[2], 4000);
  EXPECT_EQ(result.pagesFreed, 200) << "four rounds of 50 pages";
  // The file itself has become smaller by the freed pages; they were not just put on the free
  // list.
  EXPECT_EQ(count(store_, "PRAGMA page_count"), pagesBefore - 200);
  // The next runs go on until only the threshold is left.
  for (int run = 0; run < 20; ++run) HistoryPurgeJob(store_, 2, clock(), options).run();
  EXPECT_LE(count(store_, "PRAGMA freelist_count"), 8);
  auto guard = store_.lock();
  EXPECT_EQ(store_.database().execAndGet("PRAGMA integrity_check").getString(), "ok");
}

TEST_F(HistoryPurgeTest, InsertsGoOnDuringALongPurge) {
  rowsAt(kCutoff - 10, 3000);
  HistoryPurgeJob::Options options;
  // With 3000 old rows per table this makes 30 batches for each, which leaves the other thread
  // many gaps to insert in.
  options.batchRows = 100;
  // Written by the purge thread and read by the loop below, hence atomic.
  std::atomic<bool> done{false};
  std::thread purge([&] {
    HistoryPurgeJob(store_, 2, clock(), options).run();
    done = true;
  });
  ActivityLogRepository activity(store_);
  int during = 0, inserted = 0;
  // Inserts until the purge has ended; inserted counts them all.
  for (int i = 0; !done; ++i, ++inserted) {
    ActivityLogEntry entry;
    entry.id = "live-" + std::to_string(i);
    entry.deviceId = "d";
    // The same moment as the purge's clock, so these rows lie after the cutoff and must survive.
    entry.timestamp = "2026-01-01T00:00:00Z";
    entry.type = "LABEL_UPDATE";
    ASSERT_TRUE(activity.insert("r", entry));
    // Read again after the insert: only one that had returned while the purge was still running
    // counts as during.
    if (!done) ++during;
  }
  // Joined before counting, so that the purge has finished its work on the tables.
  purge.join();
  EXPECT_GT(during, 0);
  // The 3000 planted activity rows are gone and each live row is still there, so the table holds
  // as many rows as were inserted.
  EXPECT_EQ(count(store_, "SELECT count(*) FROM device_activity_log"), inserted);
  EXPECT_EQ(count(store_, "SELECT count(*) FROM sensor_history"), 0);
}
