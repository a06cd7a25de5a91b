#pragma once

// One proxy call's hold on a runtime generation: its access lock taken shared for the call,
// once per thread (a nested call on a thread that already holds it does not ask again, so it
// never queues behind the clean-up's exclusive request).

#include <memory>
#include <stdexcept>

#include "MarlixRuntimeServices.h"

// What the proxies raise while no runtime is current or the current one is being cleaned up.
class MarlixRuntimeUnavailableError : public std::runtime_error {
 public:
  MarlixRuntimeUnavailableError() : std::runtime_error("Marlix runtime is starting") {}
};

class RuntimeAccessScope {
 public:
  // Empty services, or services being cleaned up: throws MarlixRuntimeUnavailableError when
  // `throwWhenUnavailable`, else the scope stays empty.
  RuntimeAccessScope(std::shared_ptr<MarlixRuntimeServices> services, bool throwWhenUnavailable);
  // Never waits: while the clean-up holds the lock exclusively the scope stays empty. For
  // accessors, which may be called by a thread that holds what the clean-up needs.
  static RuntimeAccessScope withoutWaiting(std::shared_ptr<MarlixRuntimeServices> services);
  ~RuntimeAccessScope();
  RuntimeAccessScope(RuntimeAccessScope&& other) noexcept;
  RuntimeAccessScope(const RuntimeAccessScope&) = delete;
  RuntimeAccessScope& operator=(const RuntimeAccessScope&) = delete;
  RuntimeAccessScope& operator=(RuntimeAccessScope&&) = delete;

  explicit operator bool() const { return services_ != nullptr; }
  MarlixRuntimeServices* operator->() const { return services_.get(); }
  MarlixRuntimeServices& operator*() const { return *services_; }
  const std::shared_ptr<MarlixRuntimeServices>& services() const { return services_; }

 private:
  RuntimeAccessScope() = default;
  // Takes the lock shared (or finds it held by this thread); false when it may not be used.
  bool enter(const std::shared_ptr<MarlixRuntimeServices>& services, bool wait);

  std::shared_ptr<MarlixRuntimeServices> services_;
  bool ownsLock_ = false;
  bool counted_ = false;
};
