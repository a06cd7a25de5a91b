/*
 * Queues history rows in memory and inserts them into SQLite from one background thread. Both
 * enqueue forms wrap their rows in a Chunk, push numbers it under mutex_, and run cuts the queue
 * into batches that writeBatch commits or dropBatch counts as lost. The sequence numbers rise in
 * queue order, so flush can wait for a single number. mutex_ is released while a batch is written,
 * so callers can go on queueing during a slow or failing insert.
 */
#include "HistoryWriter.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <pthread.h>

#include "Keldra.h"
#include "OVLogging.h"

size_t HistoryWriter::Chunk::count() const {
  if (const auto* samples = std::get_if<std::vector<UniverseHistorySample>>(&rows))
    return samples->size();
  return 1;
}

HistoryWriter::HistoryWriter(Keldra& store, Options options) : store_(store), options_(options) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "history-writer");
    run();
  });
}

HistoryWriter::~HistoryWriter() { stop(std::chrono::milliseconds(0)); }

bool HistoryWriter::enqueue(std::string rigId, SensorHistoryRow row) {
  return push(Chunk{std::move(rigId), std::move(row)});
}

bool HistoryWriter::enqueue(std::string rigId, std::vector<UniverseHistorySample> samples) {
  if (samples.empty()) return true;
  return push(Chunk{std::move(rigId), std::move(samples)});
}

bool HistoryWriter::push(Chunk chunk) {
  const size_t rows = chunk.count();
  bool wakeWriter = false;
  {
    std::lock_guard guard(mutex_);
    // A chunk is taken whole or refused whole. With queueRows at 100000 and 99990 rows queued, a
    // chunk of 20 would make 100010 and is refused, while one of 10 still fits.
    if (stopping_ || queuedRows_ + rows > options_.queueRows) {
      dropped_ += rows;
      dropsSinceWarning_ += rows;
      auto now = std::chrono::steady_clock::now();
      if (now - lastDropWarning_ < std::chrono::seconds(10)) return false;
      uint64_t count = dropsSinceWarning_;
      dropsSinceWarning_ = 0;
      lastDropWarning_ = now;
      // Logging under this leaf lock is allowed: the logger takes only its own locks.
      OVLOG(3)
          .event("store.history.queue_full")
          .metadata("droppedRows", (unsigned long long)count)
          .metadata("queueRows", (unsigned long long)options_.queueRows)
          .message(stopping_ ? "History rows dropped: the store is closing"
                             : "History rows dropped: the history queue is full");
      return false;
    }
    chunk.sequence = nextSequence_++;
    queuedRows_ += rows;
    queue_.push_back(std::move(chunk));
    wakeWriter = queuedRows_ >= options_.wakeRows;
  }
  if (wakeWriter) wake_.notify_one();
  return true;
}

bool HistoryWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock guard(mutex_);
  // Rows queued after this point are not waited for. With nothing ever queued the target is 0,
  // which processedThrough_ already meets.
  const uint64_t target = nextSequence_ - 1;
  if (processedThrough_ >= target) return true;
  flushRequested_ = true;
  wake_.notify_one();
  return done_.wait_for(guard, timeout, [&] { return processedThrough_ >= target; });
}

void HistoryWriter::stop(std::chrono::milliseconds flushTimeout) {
  // A second call finds the thread joined and returns, so the destructor may follow an explicit
  // stop.
  if (!thread_.joinable()) return;
  // The flush must come before stopping_ is set, because run abandons the queue as soon as it sees
  // that flag.
  if (flushTimeout.count() > 0 && !flush(flushTimeout))
    OVLOG(3)
        .event("store.history.flush_timeout")
        .message("History rows still queued when the store closed are lost");
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void HistoryWriter::run() {
  std::unique_lock guard(mutex_);
  for (;;) {
    // A time-out is not an error here: it is how fewer than wakeRows rows get written without a
    // flush.
    wake_.wait_for(guard, options_.interval, [&] {
      return stopping_ || flushRequested_ || queuedRows_ >= options_.wakeRows;
    });
    if (stopping_) break;
    flushRequested_ = false;
    while (!queue_.empty() && !stopping_) {
      std::vector<Chunk> batch;
      size_t rows = 0;
      // The first chunk goes in whatever its size, or one larger than transactionRows would never
      // leave the queue. With a limit of 5000, chunks of 3000, 1500 and 800 rows give a batch of
      // 4500, and the 800 start the next.
      while (!queue_.empty() &&
             (batch.empty() || rows + queue_.front().count() <= options_.transactionRows)) {
        rows += queue_.front().count();
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      queuedRows_ -= rows;
      guard.unlock();
      writeBatch(batch);
      guard.lock();
      // Advances for a dropped batch too, so a true result from flush means the rows were dealt
      // with, not that they were stored.
      processedThrough_ = batch.back().sequence;
      done_.notify_all();
    }
  }
  // Closing without a flush: what is left is lost, and counted.
  for (const Chunk& chunk : queue_) dropped_ += chunk.count();
  queue_.clear();
  queuedRows_ = 0;
  processedThrough_ = nextSequence_ - 1;
  done_.notify_all();
}

void HistoryWriter::writeBatch(const std::vector<Chunk>& batch) {
  std::string lastError;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) {
      std::unique_lock guard(mutex_);
      // Waits out retryDelay before the second try. Only stopping_ cuts it short, and the batch is
      // then dropped with the first error.
      if (wake_.wait_for(guard, options_.retryDelay, [&] { return stopping_; })) break;
    }
    try {
      auto guard = store_.lock();
      SQLite::Database& database = store_.database();
      // Destroyed without a commit, the transaction rolls back, so a retry does not add to a
      // half-written batch. Declared after the store lock, it ends before that lock is released.
      SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
      SQLite::Statement sensor(database,
                               "INSERT INTO sensor_history (rigId, deviceId, sensorId, ts, value, "
                               "rawValue) VALUES (?, ?, ?, ?, ?, ?)");
      SQLite::Statement universe(database,
                                 "INSERT INTO universe_history (rigId, protocol, universeId, "
                                 "channel, ts, value) VALUES (?, ?, ?, ?, ?, ?)");
      size_t rows = 0;
      for (const Chunk& chunk : batch) {
        if (const auto* row = std::get_if<SensorHistoryRow>(&chunk.rows)) {
          sensor.bind(1, chunk.rigId);
          sensor.bind(2, row->deviceId);
          sensor.bind(3, row->sensorId);
          sensor.bind(4, int64_t(row->ts));
          // The one-argument bind stores NULL for an absent value. A reset keeps old bindings, so
          // without it the previous row's value would be written again.
          row->value ? sensor.bind(5, *row->value) : sensor.bind(5);
          row->rawValue ? sensor.bind(6, *row->rawValue) : sensor.bind(6);
          sensor.exec();
          sensor.reset();
          ++rows;
          continue;
        }
        for (const UniverseHistorySample& sample :
             std::get<std::vector<UniverseHistorySample>>(chunk.rows)) {
          universe.bind(1, chunk.rigId);
          universe.bind(2, sample.protocol);
          universe.bind(3, sample.universeId);
          universe.bind(4, sample.channel);
          universe.bind(5, int64_t(sample.ts));
          universe.bind(6, sample.value);
          universe.exec();
          universe.reset();
          ++rows;
        }
      }
      transaction.commit();
      written_ += rows;
      return;
    } catch (const std::exception& error) {
      lastError = error.what();
    }
  }
  dropBatch(batch, lastError);
}

// The two kinds of row are counted apart so that each table's loss gets its own log entry.
void HistoryWriter::dropBatch(const std::vector<Chunk>& batch, const std::string& error) {
  size_t sensorRows = 0, universeRows = 0;
  for (const Chunk& chunk : batch) {
    (std::holds_alternative<SensorHistoryRow>(chunk.rows) ? sensorRows : universeRows) +=
        chunk.count();
  }
  dropped_ += sensorRows + universeRows;
  if (sensorRows > 0)
    OVLOG(4)
        .event("store.history.write_failed")
        .error(error)
        .metadata("rows", (unsigned long long)sensorRows)
        .message("SensorHistoryRepository::insert failed");
  if (universeRows > 0)
    OVLOG(4)
        .event("store.history.write_failed")
        .error(error)
        .metadata("rows", (unsigned long long)universeRows)
        .message("UniverseHistoryRepository::insertMany failed");
}
