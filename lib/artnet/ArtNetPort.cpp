#include "ArtNetPort.h"

#include "UniverseAddress.h"
#include "UniverseManager.h"

bool ArtNetPort::setInputUniverse(uint16_t universe) {
  if (!inputUniverseChangeRequested(universe)) return false;
  swIn = uint16_t(universe & 0x0F);
  return true;
}

bool ArtNetPort::setOutputUniverse(uint16_t universe) {
  if (!outputUniverseChangeRequested(universe)) return false;
  const uint16_t newNibble = uint16_t(universe & 0x0F);
  if (UniverseManager* manager = UniverseManager::instance()) {
    const UniverseAddress from{UniverseAddress::ArtNetInputKind, 0, outputPortAddress()};
    const UniverseAddress to{UniverseAddress::ArtNetInputKind, 0,
                             uint16_t(portAddressBase | newNibble)};
    manager->changeInputUniverse(from, to);
  }
  swOut = newNibble;
  return true;
}

bool ArtNetPort::setMergeLtp(bool on) {
  if (!mergeLtpChangeRequested(on)) return false;
  goodOutputA = on ? uint8_t(goodOutputA | 0x02) : uint8_t(goodOutputA & ~0x02);
  return true;
}

bool ArtNetPort::setOutputStyleContinuous(bool on) {
  if (!outputStyleContinuousChangeRequested(on)) return false;
  goodOutputB = on ? uint8_t(goodOutputB | 0x40) : uint8_t(goodOutputB & ~0x40);
  return true;
}

bool ArtNetPort::setRdmEnabled(bool on) {
  if (!rdmEnableChangeRequested(on)) return false;
  // GoodOutputB bit 7 set means RDM is disabled.
  goodOutputB = on ? uint8_t(goodOutputB & ~0x80) : uint8_t(goodOutputB | 0x80);
  return true;
}
