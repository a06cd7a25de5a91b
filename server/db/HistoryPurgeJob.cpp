/*
 * Deletes rows past the retention time from a SQLite store, then returns free pages to the file
 * system, checkpoints the write-ahead log and lets SQLite refresh its statistics. The work is cut
 * into pieces that take the store's lock anew, so other users of the store can get in between.
 * Deleting comes first because it creates the free pages that the vacuum rounds release. An
 * exception ends the run with ok set to false, and the result keeps what was counted until then.
 */
#include "HistoryPurgeJob.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>

#include "OVLogging.h"

namespace {

constexpr int64_t kDayMs = 86'400'000;

// Raises short retentions to the minimum with a warning and lowers long ones to the maximum
// silently. With 0 days the cutoff would be the present, and every row written before it would go.
int clampRetention(int days) {
  if (days < HistoryPurgeJob::kMinimumRetentionDays) {
    OVLOG(3)
        .event("store.purge.retention_too_short")
        .metadata("retentionDays", int32_t(days))
        .message("History retention below 1 day would delete new rows; keeping 1 day");
    return HistoryPurgeJob::kMinimumRetentionDays;
  }
  return std::min(days, HistoryPurgeJob::kMaximumRetentionDays);
}

}  // namespace

HistoryPurgeJob::HistoryPurgeJob(Keldra& store, int retentionDays, Keldra::WallClock clock)
    : HistoryPurgeJob(store, retentionDays, std::move(clock), Options()) {}

HistoryPurgeJob::HistoryPurgeJob(Keldra& store, int retentionDays, Keldra::WallClock clock,
                                 Options options)
    : store_(store),
      retentionDays_(clampRetention(retentionDays)),
      clock_(std::move(clock)),
      options_(options) {}

HistoryPurgeJob::Result HistoryPurgeJob::run() {
  Result result;
  const auto now = clock_ ? clock_() : store_.now();
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Rows are compared with ts < cutoff, so one exactly as old as the retention stays. With 1 day
  // and a clock at 1,767,225,600,000 ms the cutoff is 1,767,139,200,000.
  const int64_t cutoff = nowMs - int64_t(retentionDays_) * kDayMs;
  // start is read after the lock is obtained, so time spent waiting for it does not count. Updates
  // the maximum of one kind of work and the overall one.
  auto held = [&](auto start, std::chrono::nanoseconds& longestOfKind) {
    std::chrono::nanoseconds hold = std::chrono::steady_clock::now() - start;
    longestOfKind = std::max(longestOfKind, hold);
    result.longestLockHold = std::max(result.longestLockHold, hold);
  };
  try {
    for (size_t table = 0; table < Result::kTables.size(); ++table) {
      const std::string name = Result::kTables[table];
      // A table name cannot be a bound parameter, so it is put into the text. The inner SELECT
      // carries the LIMIT because SQLite accepts it directly on DELETE just in builds with a
      // special option.
      const std::string sql = "DELETE FROM " + name + " WHERE seq IN (SELECT seq FROM " + name +
                              " WHERE ts < ? LIMIT ?)";
      for (;;) {
        // Declared before the statement, so it is destroyed after it: the statement is finalised
        // while the lock is still held.
        auto guard = store_.lock();
        auto start = std::chrono::steady_clock::now();
        SQLite::Statement purge(store_.database(), sql);
        purge.bind(1, cutoff);
        purge.bind(2, options_.batchRows);
        int removed = purge.exec();
        held(start, result.longestDeleteHold);
        result.deleted[table] += removed;
        // A batch that is not full was the last one. With batchRows 500 and 1,200 old rows the
        // batches remove 500, 500 and 200. batchRows must be above 0 for this test to end the
        // loop.
        if (removed < options_.batchRows) break;
      }
    }
    for (int round = 0; round < options_.vacuumRounds; ++round) {
      auto guard = store_.lock();
      auto start = std::chrono::steady_clock::now();
      SQLite::Database& database = store_.database();
      int64_t before = database.execAndGet("PRAGMA freelist_count").getInt64();
      // A few free pages are left in place, where new rows can reuse them. This exit comes before
      // held, so the short look at the list is not recorded.
      if (before <= options_.vacuumThresholdPages) break;
      // exec steps the pragma to its end; one step of a prepared statement frees one page.
      database.exec("PRAGMA incremental_vacuum(" + std::to_string(options_.vacuumPagesPerRound) +
                    ")");
      int64_t after = database.execAndGet("PRAGMA freelist_count").getInt64();
      held(start, result.longestVacuumHold);
      result.pagesFreed += before - after;
      if (after >= before) break;
    }
    {
      auto guard = store_.lock();
      auto start = std::chrono::steady_clock::now();
      // PASSIVE copies what it can from the log without waiting for readers or writers, which
      // keeps this hold short.
      store_.database().exec("PRAGMA wal_checkpoint(PASSIVE)");
      store_.database().exec("PRAGMA optimize");
      held(start, result.checkpointHold);
    }
  } catch (const std::exception& error) {
    result.ok = false;
    OVLOG(4).event("store.purge.failed").error(error.what()).message("HistoryPurgeJob::run failed");
    return result;
  }
  // Quiet when no row was deleted, even if pages were freed. The indexes follow the order of
  // kTables, so a change there must be matched in the names below.
  if (result.deleted[0] + result.deleted[1] + result.deleted[2] > 0)
    OVLOG(2)
        .event("store.purge.done")
        .metadata("sensorHistory", (long long)result.deleted[0])
        .metadata("universeHistory", (long long)result.deleted[1])
        .metadata("activityLog", (long long)result.deleted[2])
        .metadata("pagesFreed", (long long)result.pagesFreed)
        .message("History purged");
  return result;
}
