#pragma once

// The process store: one SQLite connection to data/keldra.db, its schema brought up to date
// at open, and the history writer that takes monitoring rows off the callers' threads.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "KeldraOpenError.h"

namespace SQLite {
class Database;
}

class HistoryWriter;

class Keldra {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    std::filesystem::path storePath;        // data/keldra.db
    std::filesystem::path backupDirectory;  // backups before a migration, logs.zip
    std::filesystem::path logDirectory;     // zipped into the backup folder before migrating
    std::filesystem::path schemaDirectory;  // init.sql and migrations/
    WallClock wallClock;                    // applied_at, backup names; system clock if empty
    size_t historyQueueRows = 100000;
    size_t historyTransactionRows = 5000;
    size_t historyWakeRows = 1000;
    std::chrono::milliseconds historyInterval{250};
    std::chrono::milliseconds historyRetryDelay{1000};
    std::chrono::milliseconds shutdownFlushTimeout{5000};
  };

  // Opens (creating when missing) and migrates the store, then starts the history writer.
  // Throws KeldraOpenError naming the file.
  explicit Keldra(Options options);
  // Flushes the history writer (bounded by shutdownFlushTimeout), optimizes, closes.
  ~Keldra();
  Keldra(const Keldra&) = delete;
  Keldra& operator=(const Keldra&) = delete;

  // The store in the writable root with the schema beside the program.
  static Options defaultOptions();
  // The process store, opened on first use from defaultOptions() or the configured ones. A
  // failed open throws and is tried again at the next call.
  static Keldra& instance();
  // Replaces the options of the process store; std::logic_error once it has been opened.
  static void configureInstance(Options options);
  // Flushes and closes the process store; the next instance() opens it again.
  static void shutdownInstance();

  // Every use of database() happens under this guard; it is a leaf of the lock order.
  std::unique_lock<std::mutex> lock();
  SQLite::Database& database();
  template <typename Function>
  auto withDatabase(Function&& function) {
    auto guard = lock();
    return function(database());
  }

  HistoryWriter& historyWriter();
  const Options& options() const { return options_; }
  std::chrono::system_clock::time_point now() const;
  // The highest applied schema version.
  int schemaVersion() const { return schemaVersion_; }

 private:
  Options options_;
  std::mutex mutex_;
  std::unique_ptr<SQLite::Database> database_;
  int schemaVersion_ = 0;
  std::unique_ptr<HistoryWriter> historyWriter_;
};
