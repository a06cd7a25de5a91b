#pragma once

// A small fixed pool for the long requests that answer from another thread. A full queue
// refuses the job, which callers treat as "no thread could be started".

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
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
  // pool has stopped.
  void submit(Job job);
  // Asks running jobs to stop, drops queued ones and joins the threads.
  void stop();

 private:
  void work(const std::stop_token& token);
  std::size_t queueLimit_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Job> queue_;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace mx::http::core
