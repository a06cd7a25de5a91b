#pragma once

// The one thread that opens, writes, closes and deletes spool files, so that no disk write
// ever runs on the I/O thread. Jobs run in the order they were queued.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace mx::http::core {

class SpoolWriter {
 public:
  SpoolWriter();
  ~SpoolWriter();
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;

  // Any thread. After stop() the job runs at once on the caller's thread, so that a file is
  // still closed or deleted.
  void submit(std::function<void()> job);
  // Runs what is queued, then ends the thread.
  void stop();

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mx::http::core
