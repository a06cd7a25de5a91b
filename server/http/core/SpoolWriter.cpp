#include "SpoolWriter.h"

#include "OVLogging.h"

namespace mx::http::core {

namespace {
void runJob(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    OVLOG(4).error(e.what()).message("Spool job failed");
  }
}
}  // namespace

SpoolWriter::SpoolWriter() : thread_([this] { work(); }) {}

SpoolWriter::~SpoolWriter() { stop(); }

void SpoolWriter::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  runJob(job);
}

void SpoolWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void SpoolWriter::work() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    runJob(job);
  }
}

}  // namespace mx::http::core
