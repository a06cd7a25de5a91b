#pragma once

// Runs one callback again and again on a thread of its own, pausing for the interval between
// the end of one run and the start of the next, until stopped.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class PeriodicTask {
 public:
  using Callback = std::function<void()>;

  PeriodicTask(Callback callback, int64_t intervalMs, std::string name);
  virtual ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Starts the worker unless it runs already. Throws std::system_error when no thread can
  // be created; the task then stays stopped and may be started again.
  void start();
  // Ends the pause at once and waits for a running callback to finish. From inside the
  // callback it throws std::system_error (resource_deadlock_would_occur) instead of waiting.
  void stop();
  bool isRunning() const { return running_.load(); }

 protected:
  // Creates the worker thread running `body`; overridden where thread creation must fail.
  virtual std::thread launchWorker(std::function<void()> body);

 private:
  void runLoop();
  void pauseUntilNextRun();
  bool onWorkerThread() const;

  Callback callback_;
  int64_t intervalMs_;
  std::string name_;
  std::atomic<bool> running_{false};
  std::mutex pauseMutex_;
  std::condition_variable pauseWake_;
  // Serialises start and stop of other threads around the worker handle.
  std::mutex lifecycleMutex_;
  std::atomic<std::thread::id> workerId_{};
  std::thread worker_;
};
