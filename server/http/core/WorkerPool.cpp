#include "WorkerPool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include "OVLogging.h"

namespace mx::http::core {

struct WorkerPool::State {
  explicit State(std::size_t limit) : queueLimit(limit) {}
  std::size_t queueLimit;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<Job> queue;
  bool closed = false;
  std::size_t alive = 0;  // threads not yet ended
  std::stop_source stop;
};

// A thread left running after shutdown holds only the shared state, never the pool.
void WorkerPool::work(const std::shared_ptr<State>& state) {
  while (true) {
    WorkerPool::Job job;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return !state->queue.empty() || state->closed; });
      if (state->queue.empty()) break;
      job = std::move(state->queue.front());
      state->queue.pop_front();
    }
    try {
      job(state->stop.get_token());
    } catch (const std::exception& e) {
      OVLOG(4).error(e.what()).message("Worker job failed");
    } catch (...) {
      OVLOG(4).message("Worker job failed");
    }
  }
  std::lock_guard lock(state->mutex);
  --state->alive;
  state->idle.notify_all();
}

WorkerPool::WorkerPool(std::size_t threads, std::size_t queueLimit)
    : state_(std::make_shared<State>(queueLimit)) {
  state_->alive = threads;
  for (std::size_t i = 0; i < threads; ++i)
    threads_.emplace_back([state = state_] { work(state); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::submit(Job job) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->queue.size() >= state_->queueLimit)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "Worker pool is full");
    state_->queue.push_back(std::move(job));
  }
  state_->wake.notify_one();
}

void WorkerPool::closeIntake() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->stop.request_stop();
  state_->wake.notify_all();
}

void WorkerPool::shutdown(std::chrono::milliseconds grace) {
  closeIntake();
  bool done;
  {
    std::unique_lock lock(state_->mutex);
    done = state_->idle.wait_for(lock, grace, [&] { return state_->alive == 0; });
    if (!done) {
      OVLOG(3)
          .metadata("running", state_->alive)
          .metadata("dropped", state_->queue.size())
          .message("Worker jobs still running at shut-down; left to finish on their own");
      state_->queue.clear();
    }
  }
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (done) {
      t.join();
    } else {
      t.detach();
    }
  }
  threads_.clear();
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.clear();
  }
  closeIntake();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace mx::http::core
