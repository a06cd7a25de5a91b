#include "SacnInput.h"

#include "OVLogging.h"
#include "SacnMulticastRegistry.h"
#include "UniverseManager.h"

SacnInput::SacnInput() { setTimeouts(TimeoutMicros, TimeoutMicros); }

SacnInput::~SacnInput() { leaveSync(); }

void SacnInput::leaveSync() {
  if (syncAddress_ != 0) {
    if (SacnMulticastRegistry* registry = SacnMulticastRegistry::instance())
      registry->releaseUniverse(syncAddress_);
  }
  syncAddress_ = 0;
  clearSyncTime();
  hold_ = false;
}

void SacnInput::reset() {
  UniverseManager::GraphLock lock;
  leaveSync();
  cid_ = {};
  lastSequence_ = 0;
  priority_ = 0;
  markTimedOut();
}

void SacnInput::handleChangedData(std::span<const uint8_t> slots, SacnInputPort& port,
                                  const sacn::DataPacket& packet) {
  (void)port;
  UniverseManager::GraphLock lock;
  bool checkSequence = true;
  if (isTimedOut()) {
    // A source heard again after silence starts afresh.
    const AcnCid cid = cid_;
    const uint8_t priority = priority_;
    reset();
    cid_ = cid;
    priority_ = priority;
    checkSequence = false;
  }
  if (hold_ && (packet.options & sacn::OPTION_FORCE_SYNCHRONIZATION) != 0) hold_ = false;
  if (checkSequence && sacn::isOutOfSequence(lastSequence_, packet.sequence)) {
    ++outOfSequence_;
    return;
  }
  if (packet.syncAddress != syncAddress_) {
    leaveSync();
    syncAddress_ = packet.syncAddress;
    if (syncAddress_ != 0) {
      if (SacnMulticastRegistry* registry = SacnMulticastRegistry::instance())
        registry->acquireUniverse(syncAddress_);
    }
  }
  slotCount_ = packet.propertyValueCount;
  lastSequence_ = packet.sequence;
  // Kept whatever the start code, so that the port still finds the source it attached.
  cid_ = packet.cid;
  if (packet.startCode != sacn::NULL_START_CODE) {
    if (const auto heldBack = otherStartCodes_.admit()) {
      OVPLOG_WARNING << " Got sACN Data with unknown startcode " << int(packet.startCode)
                     << suppressedNote(*heldBack);
    }
    return;
  }
  input({slots.data(), slots.size(), this});
}

void SacnInput::onSyncStarted() {
  UniverseManager::GraphLock lock;
  hold_ = false;
}

void SacnInput::onSyncEnded() {
  UniverseManager::GraphLock lock;
  hold_ = true;
}

bool SacnInput::isSynchronous() const {
  UniverseManager::GraphLock lock;
  return UniverseInput::isSynchronous() || hold_;
}
