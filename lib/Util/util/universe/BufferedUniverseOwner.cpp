/*
 * Keeps the latest frame of one universe source together with its activity and sync state. Data
 * flows from acceptFrame(), or from sync() for held-back input, through storeFrame() into the
 * frame buffer, then through publishFrame() to the manager, which hands it downstream. tick()
 * compares the stored times with the manager's clock, so an expired time is noticed at the next
 * tick, not at the moment it passes.
 */
#include "BufferedUniverseOwner.h"

#include "UniverseManager.h"

BufferedUniverseOwner::BufferedUniverseOwner(UniverseAddress address) : address_(address) {}

int64_t BufferedUniverseOwner::now() {
  UniverseManager* manager = UniverseManager::instance();
  // With no manager the time reads 0, which as a sync time means not synchronous.
  return manager != nullptr ? manager->nowMicros() : 0;
}

DmxData BufferedUniverseOwner::dmxData() const { return {frame_.data.data(), frame_.length}; }

SlotBuffer BufferedUniverseOwner::frameSnapshot() const {
  UniverseManager::GraphLock lock;
  SlotBuffer copy = frame_;
  // An owner may present another owner's buffer instead of its own.
  const DmxData presented = dmxData();
  if (presented.data != frame_.data.data()) copy.assign(presented.data, presented.length);
  return copy;
}

bool BufferedUniverseOwner::isTimedOut() const {
  UniverseManager::GraphLock lock;
  return timedOut_;
}

int64_t BufferedUniverseOwner::lastFrameTime() const {
  UniverseManager::GraphLock lock;
  return lastFrameTime_;
}

void BufferedUniverseOwner::tick() {
  UniverseManager::GraphLock lock;
  const int64_t current = now();
  // The limit itself still counts as alive: with the last frame at 1,000,000 and a time-out of
  // 4,000,000, a tick at 5,000,000 reports nothing and one at 5,000,001 does. timedOut_ starts
  // true, so a newly built owner reports nothing before its first frame.
  if (!timedOut_ && current > lastFrameTime_ + dataTimeout_) reportTimedOut();
  if (syncTime_ > 0 && current > syncTime_ + syncTimeout_) {
    // Cleared before the hook runs, so the hook already sees isSynchronous() return false.
    syncTime_ = 0;
    onSyncEnded();
  }
}

void BufferedUniverseOwner::reportTimedOut() {
  UniverseManager::GraphLock lock;
  if (timedOut_) return;
  // Set before the nodes are told, so a nested report from one of their callbacks returns above.
  timedOut_ = true;
  if (UniverseManager* manager = UniverseManager::instance()) manager->ownerTimedOut(this);
}

void BufferedUniverseOwner::markTimedOut() {
  UniverseManager::GraphLock lock;
  timedOut_ = true;
}

void BufferedUniverseOwner::clearSyncTime() {
  UniverseManager::GraphLock lock;
  syncTime_ = 0;
}

void BufferedUniverseOwner::clearTimedOut() {
  UniverseManager::GraphLock lock;
  timedOut_ = false;
}

UniverseAddress BufferedUniverseOwner::universeAddress() const {
  UniverseManager::GraphLock lock;
  return address_;
}

void BufferedUniverseOwner::setUniverseAddress(UniverseAddress address) {
  UniverseManager::GraphLock lock;
  address_ = address;
}

bool BufferedUniverseOwner::isSynchronous() const {
  UniverseManager::GraphLock lock;
  return syncTime_ > 0;
}

void BufferedUniverseOwner::sync() {
  UniverseManager::GraphLock lock;
  SlotBuffer* held = inputBuffer();
  if (held == nullptr) return;
  // syncTime_ still holds the previous sync here, so the first sync only switches the mode and
  // publishes nothing.
  if (isSynchronous()) {
    storeFrame(held->data.data(), held->length);
    publishFrame();
  }
  syncTime_ = now();
  onSyncStarted();
}

void BufferedUniverseOwner::acceptFrame(const UniverseFrame& frame) {
  UniverseManager::GraphLock lock;
  storeFrame(frame.data, frame.length, frame.receivedAt);
  publishFrame();
}

void BufferedUniverseOwner::setTimeouts(int64_t dataTimeoutMicros, int64_t syncTimeoutMicros) {
  UniverseManager::GraphLock lock;
  dataTimeout_ = dataTimeoutMicros;
  syncTimeout_ = syncTimeoutMicros;
}

int64_t BufferedUniverseOwner::dataTimeout() const {
  UniverseManager::GraphLock lock;
  return dataTimeout_;
}

void BufferedUniverseOwner::setDataTimeout(int64_t micros) {
  UniverseManager::GraphLock lock;
  dataTimeout_ = micros;
}

void BufferedUniverseOwner::storeFrame(const uint8_t* data, size_t length, int64_t at) {
  frame_.assign(data, length);
  markFrameReceived(at);
}

void BufferedUniverseOwner::copyFrame(const uint8_t* data, size_t length) {
  frame_.assign(data, length);
}

void BufferedUniverseOwner::markFrameReceived(int64_t at) {
  lastFrameTime_ = at != 0 ? at : now();
  timedOut_ = false;
}

void BufferedUniverseOwner::publishFrame() {
  if (UniverseManager* manager = UniverseManager::instance()) {
    const DmxData presented = dmxData();
    manager->publishFrame({presented.data, presented.length, this, lastFrameTime_});
  }
}
