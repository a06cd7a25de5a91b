#include "WorkerPool.h"

#include <system_error>

#include "OVLogging.h"

namespace mx::http::core {

WorkerPool::WorkerPool(std::size_t threads, std::size_t queueLimit) : queueLimit_(queueLimit) {
  for (std::size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this](const std::stop_token& token) { work(token); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || queue_.size() >= queueLimit_)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "Worker pool is full");
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    queue_.clear();
  }
  for (auto& t : threads_) t.request_stop();
  wake_.notify_all();
  threads_.clear();  // joins
}

void WorkerPool::work(const std::stop_token& token) {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, token, [this] { return !queue_.empty() || stopped_; });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job(token);
    } catch (const std::exception& e) {
      OVLOG(4).error(e.what()).message("Worker job failed");
    } catch (...) {
      OVLOG(4).message("Worker job failed");
    }
  }
}

}  // namespace mx::http::core
