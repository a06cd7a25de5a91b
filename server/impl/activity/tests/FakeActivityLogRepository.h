/*
 * Keeps inserted entries with their rig id in one vector in insertion order, guarded by a mutex.
 * The whole-store readers work on the copy that rows() makes, so a caller can walk the result
 * while other threads insert.
 */
#pragma once

// An activity store in memory, safe from any thread; it can be told to refuse inserts.

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "IActivityLogRepository.h"

class FakeActivityLogRepository : public IActivityLogRepository {
 public:
  struct Row {
    std::string rigId;
    ActivityLogEntry entry;
  };

  bool insert(const std::string& rigId, const ActivityLogEntry& entry) override {
    // A refused insert stores nothing and returns before it takes the lock.
    if (refuse.load()) return false;
    std::lock_guard lock(mutex_);
    rows_.push_back({rigId, entry});
    return true;
  }

  std::vector<ActivityLogEntry> getEntriesForDevice(const std::string& rigId,
                                                    const std::string& deviceId) override {
    std::lock_guard lock(mutex_);
    std::vector<ActivityLogEntry> found;
    // Walks backwards, so the newest entry comes first, the opposite of entries() and
    // summariesOf().
    for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
      if (it->rigId == rigId && it->entry.deviceId == deviceId) found.push_back(it->entry);
    }
    return found;
  }

  std::vector<Row> rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
  }
  std::vector<ActivityLogEntry> entries() const {
    std::vector<ActivityLogEntry> found;
    // rows() takes the lock itself, so it must not be held here: std::mutex cannot be locked twice
    // by one thread.
    for (auto& row : rows()) found.push_back(row.entry);
    return found;
  }
  // Summaries of the entries about one device, oldest first.
  std::vector<std::string> summariesOf(const std::string& deviceId) const {
    std::vector<std::string> found;
    for (auto& row : rows()) {
      if (row.entry.deviceId == deviceId) found.push_back(row.entry.summary);
    }
    return found;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    rows_.clear();
  }

  std::atomic<bool> refuse{false};

 private:
  mutable std::mutex mutex_;
  std::vector<Row> rows_;
};
