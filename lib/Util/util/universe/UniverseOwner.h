#pragma once

#include <cstdint>

#include "UniverseAddress.h"
#include "UniverseGraphNode.h"

struct DmxData {
  const uint8_t* data = nullptr;
  uint16_t length = 0;
};

// One source of DMX frames: holds the latest frame, notices silence and holds frames back
// in synchronous mode.
class UniverseOwner : public UniverseGraphNode {
 public:
  // Removes the owner's own registrations and the connections from it. A safety net: an
  // owner that other threads can still reach is removed with removeOwner before it goes.
  ~UniverseOwner() override;

  // Points into the owner: read it with the universe graph's lock held.
  virtual DmxData dmxData() const = 0;
  // Time-out checks, once per controller tick.
  virtual void tick() {}
  virtual void clearTimedOut() {}
  virtual UniverseAddress universeAddress() const = 0;
  // A synchronization packet for this owner arrived.
  virtual void sync() {}
  virtual void onSyncStarted() {}
  virtual void onSyncEnded() {}
  virtual bool isSynchronous() const { return false; }
  // Does not re-register the owner: use UniverseManager::moveOwner.
  virtual void setUniverseAddress(UniverseAddress address) = 0;
  // The buffer that holds input back in synchronous mode; null when the owner has none.
  virtual SlotBuffer* inputBuffer() { return nullptr; }
};
