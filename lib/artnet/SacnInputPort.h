#pragma once

#include <array>
#include <cstdint>

#include "SacnCidIndexAllocator.h"
#include "SacnInput.h"
#include "SacnPacket.h"
#include "TransientUniverseOwner.h"
#include "UniverseMerger.h"

// One watched sACN universe: up to two sources, told apart by CID, under E1.31 priority.
// Both sources feed a merger that passes the frames of the first one heard; the port
// presents the merger's frames as its own.
//
// Its state is the universe graph's: every operation runs under the graph's lock.
class SacnInputPort : public TransientUniverseOwner {
 public:
  static constexpr int32_t NoSlot = -1;
  static constexpr int32_t FromMerger = -1;
  static constexpr size_t SourceSlots = 2;

  SacnInputPort();
  ~SacnInputPort() override;

  // A data packet for this port's universe.
  void takePacket(const sacn::DataPacket& packet);
  // Frees source slot 0 or 1.
  void releaseSource(size_t slot);

  void onFrame(const UniverseFrame& frame) override;
  void onSourceTimedOut(UniverseOwner* owner) override;
  DmxData dmxData() const override;
  // Times the sources out and releases the silent ones.
  void tick() override;
  void onSyncStarted() override;
  void onSyncEnded() override;
  bool isSynchronous() const override;
  // Re-initialises the port for the universe: both sources are released.
  void setUniverseAddress(UniverseAddress address) override;

  uint8_t priority() const;
  int32_t attachedSources() const;
  int32_t pendingSlot() const;
  SacnInput& source(size_t slot) { return sources_[slot]; }
  const SacnInput& source(size_t slot) const { return sources_[slot]; }
  UniverseMerger<2>& merger() { return merger_; }

  // Monitor taps on the port, counted by the tap host.
  uint64_t tapCount = 0;

 private:
  void reinitialise();
  // The highest priority among the sources still attached; 0 when none.
  uint8_t highestAttachedPriority() const;

  uint8_t priority_ = 0;
  std::array<SacnInput, SourceSlots> sources_;
  int32_t pendingSlot_ = 0;
  SacnCidIndexAllocator cidIndices_;
  UniverseMerger<2> merger_;
  bool mergerConnected_ = false;
  int32_t activeIndex_ = 0;
  int32_t attachedSources_ = 0;
};
