#pragma once

#include "UniverseManager.h"
#include "UniverseOwner.h"

// An owner without a frame buffer of its own: it presents the frames of owners it holds
// (the sACN input port and its merger).
class TransientUniverseOwner : public UniverseOwner {
 public:
  explicit TransientUniverseOwner(UniverseAddress address = {}) : address_(address) {}

  UniverseAddress universeAddress() const override {
    UniverseManager::GraphLock lock;
    return address_;
  }
  void setUniverseAddress(UniverseAddress address) override {
    UniverseManager::GraphLock lock;
    address_ = address;
  }

 private:
  UniverseAddress address_;
};
