/*
 * Moves the destruction of devices to one worker thread. Callers queue a reference under the mutex
 * and wake the worker, which takes the whole queue at once and drops it.
 */
#include "TolvexDeviceReaper.h"

#include <system_error>
#include <utility>

#include "TolvexDevice.h"

namespace tolvex {

TolvexDeviceReaper::~TolvexDeviceReaper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  queue_.clear();
}

void TolvexDeviceReaper::release(std::shared_ptr<TolvexDevice> device) {
  if (!device) return;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(device));
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // Without a thread the reference is dropped here, as it would have been before.
        std::vector<std::shared_ptr<TolvexDevice>> dropped;
        dropped.swap(queue_);
        return;
      }
    }
  }
  wake_.notify_one();
}

void TolvexDeviceReaper::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    std::vector<std::shared_ptr<TolvexDevice>> batch;
    batch.swap(queue_);
    lock.unlock();
    // Devices die here with the mutex released, so a slow destructor does not hold up release().
    // Whatever is queued meanwhile is found by the next check of the queue.
    batch.clear();
    lock.lock();
    if (stopping_ && queue_.empty()) return;
  }
}

}  // namespace tolvex
