#include "ExternalControllerTracker.h"

#include <iterator>

size_t ExternalControllerTracker::Fnv1a::operator()(uint32_t key) const {
  uint64_t hash = 14695981039346656037ull;
  for (int i = 0; i < 4; ++i) {
    hash ^= uint8_t(key >> (8 * i));
    hash *= 1099511628211ull;
  }
  return size_t(hash);
}

ExternalControllerTracker& ExternalControllerTracker::instance() {
  static ExternalControllerTracker tracker;
  return tracker;
}

void ExternalControllerTracker::touchController(IPv4 ip, int64_t nowNanos, uint8_t flag) {
  if (ip.isEmpty()) return;
  if (auto it = controllers_.find(ip.value()); it != controllers_.end()) {
    it->second = {nowNanos, flag};
    return;
  }
  if (controllers_.size() >= MAX_CONTROLLERS) {
    auto oldest = controllers_.begin();
    for (auto it = std::next(controllers_.begin()); it != controllers_.end(); ++it)
      if (it->second.lastSeenNanos < oldest->second.lastSeenNanos) oldest = it;
    controllers_.erase(oldest);
  }
  controllers_.emplace(ip.value(), ControllerEntry{nowNanos, flag});
}

void ExternalControllerTracker::expireSources(int64_t nowNanos) {
  for (auto it = ownProbes_.begin(); it != ownProbes_.end();) {
    if (nowNanos - it->second > SOURCE_EXPIRY_NANOS) {
      it = ownProbes_.erase(it);
    } else {
      ++it;
    }
  }
}

void ExternalControllerTracker::clear() {
  std::lock_guard lock(mutex_);
  controllers_.clear();
  ownProbes_.clear();
}
