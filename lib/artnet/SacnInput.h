#pragma once

#include <cstdint>

#include "LogRateLimiter.h"
#include "SacnPacket.h"
#include "UniverseInput.h"

class SacnInputPort;

// One sACN source of one universe: sequence numbers, the source's synchronization universe
// and the frames it sends.
class SacnInput : public UniverseInput {
 public:
  static constexpr int64_t TimeoutMicros = 2'500'000;

  SacnInput();
  ~SacnInput() override;

  // An accepted data packet from this source (the port has checked its CID and priority).
  void handleChangedData(std::span<const uint8_t> slots, SacnInputPort& port,
                         const sacn::DataPacket& packet);

  // Forgets the source: leaves its synchronization universe, clears CID, sequence and
  // priority and marks the input timed out.
  void reset();

  void onSyncStarted() override;
  // Without Force_Synchronization a source that stops synchronizing keeps its frames held.
  void onSyncEnded() override;
  bool isSynchronous() const override;

  const AcnCid& cid() const { return cid_; }
  void setCid(const AcnCid& cid) { cid_ = cid; }
  bool holdsSource() const { return cid_ != AcnCid{}; }
  uint8_t priority() const { return priority_; }
  void setPriority(uint8_t priority) { priority_ = priority; }
  uint16_t syncAddress() const { return syncAddress_; }
  uint16_t slotCount() const { return slotCount_; }
  uint64_t outOfSequenceDrops() const { return outOfSequence_; }
  bool isHolding() const { return hold_; }

 private:
  void leaveSync();

  uint16_t slotCount_ = 0;
  uint64_t outOfSequence_ = 0;
  uint16_t syncAddress_ = 0;
  bool hold_ = false;
  AcnCid cid_{};
  // Sources send other start codes (per-address priority) with every frame.
  LogRateLimiter otherStartCodes_;
  uint8_t lastSequence_ = 0;
  uint8_t priority_ = 0;
};
