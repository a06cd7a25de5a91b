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

// Artifacts the endpoint accepted: session id, "/" and safe name to the decimal digest of the
// bytes sent, so unchanged content is not sent again by this process.
GuardedContainer<std::unordered_map<std::string, std::string>>& lastUploadDigests();
// Every metadata row read when crash reporting is set up, sorted by key.
GuardedContainer<std::map<std::string, std::string>>& systemMetadata();
