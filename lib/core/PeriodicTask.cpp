#include "PeriodicTask.h"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <system_error>

#include "OVLogging.h"

PeriodicTask::PeriodicTask(Callback callback, int64_t intervalMs, std::string name)
    : callback_(std::move(callback)), intervalMs_(intervalMs), name_(std::move(name)) {}

PeriodicTask::~PeriodicTask() { stop(); }

std::thread PeriodicTask::launchWorker(std::function<void()> body) {
  return std::thread(std::move(body));
}

bool PeriodicTask::onWorkerThread() const { return workerId_.load() == std::this_thread::get_id(); }

void PeriodicTask::start() {
  if (onWorkerThread()) {
    // While the worker runs there is nothing to start; after a stop from inside the callback
    // it cannot wait for its own end.
    if (running_.load()) return;
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "PeriodicTask::start from its own callback");
  }
  std::lock_guard lifecycle(lifecycleMutex_);
  if (running_.load()) return;
  // A stop from inside the callback leaves its thread to end by itself; collect it first.
  if (worker_.joinable()) worker_.join();
  running_.store(true);
  try {
    worker_ = launchWorker([this] { runLoop(); });
  } catch (...) {
    running_.store(false);
    throw;
  }
  // Named after the task so it can be told apart in /proc; the kernel keeps 15 bytes. Named
  // here rather than by the worker, so the name is there once start returns.
  pthread_setname_np(worker_.native_handle(), name_.substr(0, 15).c_str());
}

void PeriodicTask::stop() {
  if (onWorkerThread()) {
    running_.store(false);
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "PeriodicTask::stop from its own callback");
  }
  std::lock_guard lifecycle(lifecycleMutex_);
  bool wasRunning = running_.exchange(false);
  if (wasRunning) {
    // Taking the mutex orders the store before the worker's check-then-wait.
    { std::lock_guard pause(pauseMutex_); }
    pauseWake_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

void PeriodicTask::pauseUntilNextRun() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(pauseMutex_);
  Clock::time_point now = Clock::now();
  Clock::time_point deadline = now;
  if (intervalMs_ > 0) {
    // Saturates at the clock's end instead of overflowing for huge intervals.
    auto headroom =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    deadline = intervalMs_ >= headroom.count() ? Clock::time_point::max()
                                               : now + std::chrono::milliseconds(intervalMs_);
  }
  while (running_.load() && Clock::now() < deadline) pauseWake_.wait_until(lock, deadline);
}

void PeriodicTask::runLoop() {
  workerId_.store(std::this_thread::get_id());
  while (running_.load()) {
    try {
      callback_();
    } catch (const std::exception& e) {
      OVLOG(4).error(e.what()).metadata("task", name_).message("PeriodicTask: tick error");
    } catch (...) {
      OVLOG(4).metadata("task", name_).message("PeriodicTask: tick error (unknown exception)");
    }
    pauseUntilNextRun();
  }
  workerId_.store(std::thread::id());
}
