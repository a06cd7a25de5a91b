#pragma once

// Process-wide containers of the server runtime, empty at start-up.

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

// Sizes in the system-information document are written in MiB.
inline constexpr double kMebibyte = 1048576.0;

// A container with the lock that every access holds.
template <class Container>
class GuardedContainer {
 public:
  template <class Function>
  auto with(Function&& function) {
    std::lock_guard lock(mutex_);
    return function(container_);
  }

 private:
  std::mutex mutex_;
  Container container_;
};

// Artifacts already uploaded: file path to the address it went to.
GuardedContainer<std::unordered_map<std::string, std::string>>& uploadCache();
// Extra values handed to crash reporting at its initialisation.
GuardedContainer<std::map<std::string, std::string>>& crashReportValues();
