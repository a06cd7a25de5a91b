#pragma once

// Destroys the devices the manager has let go on a thread of its own. A device's destructor
// waits for its client's workers, which may sit in a connect for the whole request time
// limit; the tick and the callers holding the manager's mutex must not wait for that.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvex {

class TolvexDevice;

class TolvexDeviceReaper {
 public:
  TolvexDeviceReaper() = default;
  // Waits until every device handed over is destroyed.
  ~TolvexDeviceReaper();
  TolvexDeviceReaper(const TolvexDeviceReaper&) = delete;
  TolvexDeviceReaper& operator=(const TolvexDeviceReaper&) = delete;

  // Drops this reference on the reaper's thread (started on first use); the device goes
  // there unless another holder keeps it.
  void release(std::shared_ptr<TolvexDevice> device);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<TolvexDevice>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tolvex
