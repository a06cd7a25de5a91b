#include "SignetTimerQueue.h"

#include <utility>

namespace signet {

SignetTimerQueue::SignetTimerQueue(Clock clock) : clock_(std::move(clock)) {}

uint64_t SignetTimerQueue::schedule(int64_t delayMicros, Callback callback) {
  return scheduleAt(clock_() + delayMicros, std::move(callback));
}

uint64_t SignetTimerQueue::scheduleAt(int64_t dueMicros, Callback callback) {
  if (!callback) return 0;
  std::lock_guard lock(mutex_);
  const uint64_t id = nextId_++;
  entries_.push_back(Entry{id, std::move(callback), dueMicros});
  return id;
}

size_t SignetTimerQueue::runDueSignetTimers() {
  const int64_t now = clock_();
  std::vector<Callback> due;
  {
    std::lock_guard lock(mutex_);
    std::vector<Entry> later;
    later.reserve(entries_.size());
    for (Entry& entry : entries_) {
      if (entry.due <= now)
        due.push_back(std::move(entry.callback));
      else
        later.push_back(std::move(entry));
    }
    entries_ = std::move(later);
  }
  for (Callback& callback : due) callback();
  return due.size();
}

size_t SignetTimerQueue::pendingCount() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace signet
