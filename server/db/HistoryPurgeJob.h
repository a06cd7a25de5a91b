#pragma once

// The "history-purge" task's work: deletes history rows older than the retention from
// sensor_history, universe_history and device_activity_log in short batches, then gives the
// freed pages back with bounded incremental vacuum rounds. The store lock is released between
// batches and rounds, so writers and readers go on during a long purge.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "Keldra.h"

class HistoryPurgeJob {
 public:
  struct Options {
    // Sized so that one batch or round holds the store lock well under 50 ms on a slow disk.
    int batchRows = 1000;
    int vacuumThresholdPages = 2048;  // vacuum only while more pages than this are free
    int vacuumPagesPerRound = 256;
    int vacuumRounds = 80;
  };

  struct Result {
    static constexpr std::array<const char*, 3> kTables{"sensor_history", "universe_history",
                                                        "device_activity_log"};
    std::array<int64_t, 3> deleted{};  // in kTables order
    int64_t pagesFreed = 0;
    std::chrono::nanoseconds longestLockHold{0};
    // The longest hold of each kind of step: a delete batch, a vacuum round, the checkpoint.
    std::chrono::nanoseconds longestDeleteHold{0};
    std::chrono::nanoseconds longestVacuumHold{0};
    std::chrono::nanoseconds checkpointHold{0};
    bool ok = true;
  };

  static constexpr int kMinimumRetentionDays = 1;
  static constexpr int kMaximumRetentionDays = 36500;

  // A retention below one day is taken as one day with a warning; 0 would delete every row.
  HistoryPurgeJob(Keldra& store, int retentionDays, Keldra::WallClock clock = {});
  HistoryPurgeJob(Keldra& store, int retentionDays, Keldra::WallClock clock, Options options);

  Result run();
  int retentionDays() const { return retentionDays_; }

 private:
  Keldra& store_;
  int retentionDays_;
  Keldra::WallClock clock_;
  Options options_;
};
