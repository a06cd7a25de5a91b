#pragma once

// One-shot callbacks on a clock in microseconds (the process clock in production). Due
// callbacks run in the order they were scheduled, outside the queue's mutex, so a callback may
// schedule further entries. Entries are never cancelled: a callback that may outlive what it
// works on must look its target up when it runs. Destroying the queue drops what is left
// without running it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace signet {

class SignetTimerQueue {
 public:
  using Clock = std::function<int64_t()>;
  using Callback = std::function<void()>;

  explicit SignetTimerQueue(Clock clock);
  SignetTimerQueue(const SignetTimerQueue&) = delete;
  SignetTimerQueue& operator=(const SignetTimerQueue&) = delete;

  // Due at now + delay; the entry's id (from 1), or 0 for an empty callback.
  uint64_t schedule(int64_t delayMicros, Callback callback);
  uint64_t scheduleAt(int64_t dueMicros, Callback callback);
  // Runs every entry due by now; how many ran.
  size_t runDueSignetTimers();

  size_t pendingCount() const;
  int64_t now() const { return clock_(); }

 private:
  struct Entry {
    uint64_t id = 0;
    Callback callback;
    int64_t due = 0;
  };

  Clock clock_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  uint64_t nextId_ = 1;
};

}  // namespace signet
