#pragma once

#include <cstdint>

#include "SacnPacket.h"
#include "StaticMultimap.h"

// Gives each of at most two sACN sources of a port an index (1 or 2), which becomes the
// variant of its source slot's universe address.
class SacnCidIndexAllocator {
 public:
  static constexpr uint8_t FirstIndex = 1;
  static constexpr uint8_t LastIndex = 2;
  static constexpr uint8_t Refused = 255;

  // The CID's index, a new one, or Refused while two other CIDs hold both.
  uint8_t indexFor(const AcnCid& cid);
  void erase(const AcnCid& cid);
  void clear();
  bool contains(const AcnCid& cid) const { return indices_.containsKey(cid); }
  size_t size() const { return indices_.size(); }

 private:
  bool isGiven(uint8_t index) const;

  uint8_t next_ = FirstIndex;
  StaticMultimap<AcnCid, uint8_t, 2> indices_;
};
