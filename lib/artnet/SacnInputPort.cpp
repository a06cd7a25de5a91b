#include "SacnInputPort.h"

#include <algorithm>
#include <atomic>

#include "UniverseManager.h"

namespace {

// Distinct merger addresses for every port the process builds.
std::atomic<uint32_t> constructedPorts{0};

UniverseAddress nextMergerAddress() {
  return {UniverseAddress::MergerKind, 0, uint16_t(constructedPorts.fetch_add(1))};
}

bool hasAddress(const UniverseOwner& owner) { return owner.universeAddress() != UniverseAddress{}; }

}  // namespace

SacnInputPort::SacnInputPort() : merger_(nextMergerAddress(), UniverseMerger<2>::HoldFirstSource) {}

SacnInputPort::~SacnInputPort() {
  UniverseManager::GraphLock lock;
  for (SacnInput& source : sources_) source.reset();
}

uint8_t SacnInputPort::priority() const {
  UniverseManager::GraphLock lock;
  return priority_;
}

int32_t SacnInputPort::attachedSources() const {
  UniverseManager::GraphLock lock;
  return attachedSources_;
}

int32_t SacnInputPort::pendingSlot() const {
  UniverseManager::GraphLock lock;
  return pendingSlot_;
}

void SacnInputPort::takePacket(const sacn::DataPacket& packet) {
  UniverseManager::GraphLock lock;
  const AcnCid& cid = packet.cid;
  const uint8_t index = cidIndices_.indexFor(cid);
  if (index == SacnCidIndexAllocator::Refused) return;

  int32_t holding = NoSlot;
  for (size_t i = 0; i < SourceSlots; ++i) {
    if (sources_[i].cid() == cid) {
      holding = int32_t(i);
    } else if (pendingSlot_ == NoSlot && !sources_[i].holdsSource()) {
      pendingSlot_ = int32_t(i);
    }
  }
  // A dropped newcomer gives its index back: an index kept by a source that holds no slot
  // would refuse a later source of any priority.
  auto dropNewcomer = [&] {
    if (holding == NoSlot) cidIndices_.erase(cid);
  };
  // E1.31 6.2.6: a terminated stream is a lost source at once, and its levels are ignored.
  if ((packet.options & sacn::OPTION_STREAM_TERMINATED) != 0) {
    if (holding == NoSlot) return dropNewcomer();
    // The last source gone: the universe has lost its data now, not at the merger's time-out.
    if (!sources_[1 - size_t(holding)].holdsSource()) merger_.onSourceTimedOut(&sources_[holding]);
    return releaseSource(size_t(holding));
  }

  if (packet.priority < priority_) {
    if (holding == NoSlot) return dropNewcomer();
    if (sources_[1 - holding].holdsSource()) return releaseSource(size_t(holding));
  } else if (packet.priority > priority_) {
    int32_t lowestReleased = NoSlot;
    for (size_t i = 0; i < SourceSlots; ++i) {
      if (int32_t(i) == holding) continue;
      if (sources_[i].holdsSource()) {
        releaseSource(i);
      } else {
        sources_[i].reset();
      }
      if (lowestReleased == NoSlot) lowestReleased = int32_t(i);
    }
    if (lowestReleased != NoSlot) pendingSlot_ = lowestReleased;
  }

  if (holding == NoSlot) {
    if (pendingSlot_ == NoSlot) return dropNewcomer();
    holding = pendingSlot_;
    SacnInput& slot = sources_[size_t(holding)];
    ++attachedSources_;
    UniverseManager* manager = UniverseManager::instance();
    const UniverseAddress address{UniverseAddress::SacnInputKind, index,
                                  universeAddress().universe};
    if (manager != nullptr) {
      manager->moveOwner(&slot, address);
      manager->connectNode(&slot, &merger_);
    } else {
      slot.setUniverseAddress(address);
    }
    slot.setCid(cid);
    activeIndex_ = FromMerger;
    pendingSlot_ = NoSlot;
  }

  SacnInput& slot = sources_[size_t(holding)];
  priority_ = packet.priority;
  slot.setPriority(packet.priority);
  slot.handleChangedData(packet.slots, *this, packet);
}

void SacnInputPort::releaseSource(size_t slot) {
  UniverseManager::GraphLock lock;
  SacnInput& source = sources_[slot];
  if (hasAddress(source)) --attachedSources_;
  const UniverseAddress address = source.universeAddress();
  UniverseManager* manager = UniverseManager::instance();
  if (manager != nullptr) manager->disconnectNode(&source, &merger_);
  merger_.removeSource(address);
  if (merger_.mode() == UniverseMerger<2>::HtpMerge) merger_.mergeSources();
  if (manager != nullptr) {
    manager->moveOwner(&source, {});
  } else {
    source.setUniverseAddress({});
  }
  const AcnCid cid = source.cid();
  source.reset();
  cidIndices_.erase(cid);
  if (pendingSlot_ == NoSlot || pendingSlot_ > int32_t(slot)) pendingSlot_ = int32_t(slot);
  // E1.31 source loss: the universe falls back to the sources still attached.
  priority_ = highestAttachedPriority();
}

uint8_t SacnInputPort::highestAttachedPriority() const {
  uint8_t highest = 0;
  for (const SacnInput& source : sources_) {
    if (source.holdsSource()) highest = std::max(highest, source.priority());
  }
  return highest;
}

void SacnInputPort::onFrame(const UniverseFrame& frame) {
  UniverseManager::GraphLock lock;
  if (UniverseManager* manager = UniverseManager::instance())
    manager->publishFrame({frame.data, frame.length, this, frame.receivedAt});
}

void SacnInputPort::onSourceTimedOut(UniverseOwner* owner) {
  (void)owner;
  UniverseManager::GraphLock lock;
  if (UniverseManager* manager = UniverseManager::instance()) manager->ownerTimedOut(this);
}

DmxData SacnInputPort::dmxData() const {
  UniverseManager::GraphLock lock;
  if (activeIndex_ == FromMerger) return merger_.dmxData();
  return sources_[size_t(activeIndex_)].dmxData();
}

void SacnInputPort::tick() {
  UniverseManager::GraphLock lock;
  for (size_t i = 0; i < SourceSlots; ++i) {
    if (!sources_[i].holdsSource()) continue;
    sources_[i].tick();
    if (sources_[i].isTimedOut()) releaseSource(i);
  }
  merger_.tick();
}

void SacnInputPort::onSyncStarted() { sources_[0].onSyncStarted(); }

void SacnInputPort::onSyncEnded() { sources_[0].onSyncEnded(); }

bool SacnInputPort::isSynchronous() const { return sources_[0].isSynchronous(); }

void SacnInputPort::setUniverseAddress(UniverseAddress address) {
  UniverseManager::GraphLock lock;
  reinitialise();
  TransientUniverseOwner::setUniverseAddress(address);
  if (!mergerConnected_) {
    if (UniverseManager* manager = UniverseManager::instance())
      mergerConnected_ = manager->connectNode(&merger_, this);
  }
}

void SacnInputPort::reinitialise() {
  for (size_t i = 0; i < SourceSlots; ++i) {
    if (hasAddress(sources_[i]) || sources_[i].holdsSource()) {
      releaseSource(i);
    } else {
      sources_[i].reset();
    }
  }
  merger_.clearSources();
  cidIndices_.clear();
  priority_ = 0;
  pendingSlot_ = 0;
  activeIndex_ = 0;
  attachedSources_ = 0;
}
