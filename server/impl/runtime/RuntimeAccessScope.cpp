#include "RuntimeAccessScope.h"

#include <cstdint>
#include <utility>

namespace {

thread_local MarlixRuntimeServices* heldServices = nullptr;
thread_local uint32_t heldDepth = 0;

}  // namespace

RuntimeAccessScope::RuntimeAccessScope(std::shared_ptr<MarlixRuntimeServices> services,
                                       bool throwWhenUnavailable) {
  if (!services) {
    if (throwWhenUnavailable) throw MarlixRuntimeUnavailableError();
    return;
  }
  if (services.get() == heldServices) {
    ++heldDepth;
    counted_ = true;
    services_ = std::move(services);
    return;
  }
  services->accessLock.lock_shared();
  if (services->shutdownStarted.load()) {
    services->accessLock.unlock_shared();
    if (throwWhenUnavailable) throw MarlixRuntimeUnavailableError();
    return;
  }
  ownsLock_ = true;
  if (heldServices == nullptr) {
    heldServices = services.get();
    heldDepth = 1;
    counted_ = true;
  }
  services_ = std::move(services);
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
