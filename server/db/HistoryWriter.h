#pragma once

// Takes sensor and universe history rows off the callers' threads (the receive and refresh
// threads must never wait for SQLite) and writes them on the "history-writer" thread in
// transactions of a bounded size. A batch from one insertMany call is never split.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ISensorHistoryRepository.h"
#include "IUniverseHistoryRepository.h"

class Keldra;

class HistoryWriter {
 public:
  struct Options {
    size_t queueRows = 100000;
    size_t transactionRows = 5000;
    size_t wakeRows = 1000;
    std::chrono::milliseconds interval{250};
    std::chrono::milliseconds retryDelay{1000};
  };

  HistoryWriter(Keldra& store, Options options);
  // Stops without waiting for queued rows (they are counted as dropped).
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // False when the queue has no room for the rows (they are dropped and counted).
  bool enqueue(std::string rigId, SensorHistoryRow row);
  bool enqueue(std::string rigId, std::vector<UniverseHistorySample> samples);

  // Waits until everything queued before the call is written or dropped; false on time-out.
  bool flush(std::chrono::milliseconds timeout);
  // Flushes (bounded) and ends the thread; later rows are refused.
  void stop(std::chrono::milliseconds flushTimeout);

  uint64_t droppedRows() const { return dropped_.load(); }
  uint64_t writtenRows() const { return written_.load(); }

 private:
  struct Chunk {
    std::string rigId;
    std::variant<SensorHistoryRow, std::vector<UniverseHistorySample>> rows;
    uint64_t sequence = 0;
    size_t count() const;
  };

  bool push(Chunk chunk);
  void run();
  void writeBatch(const std::vector<Chunk>& batch);
  void dropBatch(const std::vector<Chunk>& batch, const std::string& error);

  Keldra& store_;
  const Options options_;
  mutable std::mutex mutex_;  // leaf: held for a push or a pop, never around SQLite
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Chunk> queue_;
  size_t queuedRows_ = 0;
  uint64_t nextSequence_ = 1;
  uint64_t processedThrough_ = 0;
  bool flushRequested_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point lastDropWarning_{};
  uint64_t dropsSinceWarning_ = 0;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> written_{0};
  std::thread thread_;
};
