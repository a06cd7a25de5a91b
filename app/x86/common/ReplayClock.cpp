#include "ReplayClock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

class SteadyReplayClock : public ReplayClock {
 public:
  int64_t nowMicros() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void waitUntil(int64_t dueUs, std::stop_token stop) override {
    const std::chrono::steady_clock::time_point due{std::chrono::microseconds(dueUs)};
    std::unique_lock lock(mutex_);
    // Nothing notifies but a stop request; the wait ends at the due time otherwise.
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < due) {
      wake_.wait_until(lock, stop, due, [] { return false; });
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
};

}  // namespace

std::shared_ptr<ReplayClock> ReplayClock::steady() {
  static const std::shared_ptr<ReplayClock> clock = std::make_shared<SteadyReplayClock>();
  return clock;
}
