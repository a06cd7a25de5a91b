#pragma once

// The controller's tick lock as the server layer takes it: held for a whole controller tick,
// so that a holder reads or changes the engines' tables between ticks.

#include <memory>
#include <utility>

// Holds whatever the source locked (the controller mutex, and the intake locks that come
// with it) and releases it when destroyed. Move-only; an empty one holds nothing.
class TickLock {
 public:
  TickLock() = default;
  template <class Held>
  explicit TickLock(Held held) : held_(std::make_unique<Holder<Held>>(std::move(held))) {}
  TickLock(TickLock&&) noexcept = default;
  TickLock& operator=(TickLock&&) noexcept = default;

  bool holdsLock() const { return held_ != nullptr; }

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
  };
  template <class Held>
  struct Holder : HolderBase {
    explicit Holder(Held value) : held(std::move(value)) {}
    Held held;
  };
  std::unique_ptr<HolderBase> held_;
};

class ITickLockSource {
 public:
  virtual ~ITickLockSource() = default;
  // Blocks while a tick runs. Not re-entrant: never call it while holding the tick lock.
  virtual TickLock lockTick() = 0;
};
