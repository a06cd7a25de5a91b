#include "RuntimeAccessScope.h"

#include <cstdint>
#include <utility>

namespace {

thread_local MarlixRuntimeServices* heldServices = nullptr;
thread_local uint32_t heldDepth = 0;

}  // namespace

RuntimeAccessScope::RuntimeAccessScope(std::shared_ptr<MarlixRuntimeServices> services,
                                       bool throwWhenUnavailable) {
  if (!enter(services, true)) {
    if (throwWhenUnavailable) throw MarlixRuntimeUnavailableError();
  }
}

RuntimeAccessScope RuntimeAccessScope::withoutWaiting(
    std::shared_ptr<MarlixRuntimeServices> services) {
  RuntimeAccessScope scope;
  scope.enter(services, false);
  return scope;
}

bool RuntimeAccessScope::enter(const std::shared_ptr<MarlixRuntimeServices>& services, bool wait) {
  if (!services) return false;
  if (services.get() == heldServices) {
    ++heldDepth;
    counted_ = true;
    services_ = services;
    return true;
  }
  if (wait) {
    services->accessLock.lock_shared();
  } else if (!services->accessLock.try_lock_shared()) {
    return false;
  }
  if (services->shutdownStarted.load()) {
    services->accessLock.unlock_shared();
    return false;
  }
  ownsLock_ = true;
  if (heldServices == nullptr) {
    heldServices = services.get();
    heldDepth = 1;
    counted_ = true;
  }
  services_ = services;
  return true;
}

RuntimeAccessScope::RuntimeAccessScope(RuntimeAccessScope&& other) noexcept
    : services_(std::move(other.services_)),
      ownsLock_(std::exchange(other.ownsLock_, false)),
      counted_(std::exchange(other.counted_, false)) {}

RuntimeAccessScope::~RuntimeAccessScope() {
  if (!services_) return;
  if (counted_ && --heldDepth == 0) heldServices = nullptr;
  if (ownsLock_) services_->accessLock.unlock_shared();
}
