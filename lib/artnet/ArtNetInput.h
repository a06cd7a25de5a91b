#pragma once

#include <cstdint>
#include <span>

#include "IPv4.h"
#include "StaticMultimap.h"
#include "UniverseInput.h"

// The universe input of one Art-Net Port-Address. The Art-Net engine feeds it every ArtDmx
// for that Port-Address (inputUniverse) and the ArtSync of the same sender (sync); monitor
// taps hang on it.
class ArtNetInput : public UniverseInput {
 public:
  using SourceTable = StaticMultimap<IPv4, uint8_t, 2>;

  ArtNetInput() = default;

  // One ArtDmx payload. A frame not newer than the last one (by its Sequence)
  // is dropped; `length` is what the datagram carries, at most 512 slots are kept.
  void inputUniverse(uint16_t length, const uint8_t* data, IPv4 source, uint8_t sequence);

  // The sender of the last accepted frame: an ArtSync from it releases this input's frame.
  IPv4 lastSource() const;
  const SourceTable& sources() const { return sources_; }

  // Monitor taps on the input, counted by the tap host.
  uint64_t tapCount = 0;

 private:
  SourceTable sources_;
  IPv4 lastSource_;
  uint8_t lastSequence_ = 0;
};
