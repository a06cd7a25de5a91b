#include "ArtNetInput.h"

#include "SacnPacket.h"
#include "UniverseManager.h"

void ArtNetInput::inputUniverse(uint16_t length, const uint8_t* data, IPv4 source,
                                uint8_t sequence) {
  UniverseManager::GraphLock lock;
  // After silence the first frame starts the sequence afresh.
  if (!isTimedOut() && sacn::isArtDmxOutOfSequence(lastSequence_, sequence)) return;
  lastSequence_ = sequence;
  lastSource_ = source;
  if (!sources_.containsKey(source)) {
    if (sources_.size() >= SourceTable::capacity) sources_.erase(sources_.begin());
    sources_.add(source, uint8_t(sources_.size() + 1));
  }
  input({data, data != nullptr ? length : size_t(0), this});
}

IPv4 ArtNetInput::lastSource() const {
  UniverseManager::GraphLock lock;
  return lastSource_;
}
