#pragma once

// A small fixed pool for the long requests that answer from another thread. A full queue
// refuses the job, which callers treat as "no thread could be started".

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

namespace mx::http::core {

class WorkerPool {
 public:
  using Job = std::function<void(const std::stop_token&)>;
  explicit WorkerPool(std::size_t threads = 4, std::size_t queueLimit = 32);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Throws std::system_error (resource_unavailable_try_again) when the queue is full or the
  // pool takes no more jobs.
  void submit(Job job);
  // Takes no new jobs and asks the jobs to stop (their stop token); queued ones still run.
  void closeIntake();
  // closeIntake(), then waits up to `grace` for the jobs. Jobs still running then finish on
  // their own thread (they hold what they use); queued ones are dropped.
  void shutdown(std::chrono::milliseconds grace);
  // Drops queued jobs, asks running ones to stop and waits for them.
  void stop();

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace mx::http::core
