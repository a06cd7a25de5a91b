#include "UniverseManager.h"

#include <array>
#include <vector>

#include "OVLogging.h"
#include "OVSystemTimeInterface.h"

std::atomic<UniverseManager*> UniverseManager::current_{nullptr};

UniverseManager::UniverseManager(Clock clock, CapacityRule tables)
    : clock_(std::move(clock)), owners_(tables), connections_(tables) {
  UniverseManager* previous = current_.exchange(this);
  if (previous != nullptr) {
    OVPLOG_ERROR << "Created at least two instances of UniverseManager. Outside of tests, this "
                    "should never happen."
                 << static_cast<const void*>(previous) << " " << static_cast<const void*>(this);
  }
}

UniverseManager::UniverseManager(OVSystemTimeInterface* clock, CapacityRule tables)
    : UniverseManager(clock != nullptr ? Clock([clock] { return clock->nowMicros(); }) : Clock(),
                      tables) {}

UniverseManager::~UniverseManager() {
  UniverseManager* self = this;
  current_.compare_exchange_strong(self, nullptr);
}

UniverseManager* UniverseManager::instance() { return current_.load(); }

bool UniverseManager::hasInstance() { return current_.load() != nullptr; }

int64_t UniverseManager::nowMicros() const { return clock_ ? clock_() : 0; }

UniverseManager::GraphLock::GraphLock() {
  if (UniverseManager* manager = instance()) lock_ = std::unique_lock(manager->mutex_);
}

bool UniverseManager::addOwner(UniverseOwner* owner) {
  if (owner == nullptr) return false;
  std::lock_guard lock(mutex_);
  const UniverseAddress address = owner->universeAddress();
  if (owners_.containsKey(address)) {
    OVPLOG_ERROR << "UniverseManager: Tried to add universe owner with already existing address"
                 << address.toNumber() << "(" << address.universe << ")";
    return false;
  }
  if (!owners_.add(address, owner)) {
    OVPLOG_ERROR << "UniverseManager: universe owner table is full, could not add address "
                 << address.toNumber() << "(" << address.universe << ")";
    return false;
  }
  return true;
}

bool UniverseManager::removeOwner(UniverseOwner* owner) {
  if (owner == nullptr) return false;
  std::lock_guard lock(mutex_);
  return owners_.removeKey(owner->universeAddress()) > 0;
}

UniverseOwner* UniverseManager::findOwner(UniverseAddress address) {
  std::lock_guard lock(mutex_);
  UniverseOwner** found = owners_.findValue(address);
  return found != nullptr ? *found : nullptr;
}

bool UniverseManager::moveOwner(UniverseOwner* owner, UniverseAddress newAddress) {
  if (owner == nullptr) return false;
  std::lock_guard lock(mutex_);
  // Only the owner's own registration moves: another owner that holds the address it
  // happens to carry stays registered.
  const bool registered = owners_.removePair(owner->universeAddress(), owner);
  owner->setUniverseAddress(newAddress);
  return !registered || addOwner(owner);
}

void UniverseManager::changeInputUniverse(UniverseAddress oldAddress, UniverseAddress newAddress) {
  OVPLOG_INFO << "changeInputUniverse: OLD=" << oldAddress.toNumber()
              << " NEW=" << newAddress.toNumber();
  std::lock_guard lock(mutex_);
  if (UniverseOwner* owner = findOwner(oldAddress)) moveOwner(owner, newAddress);
}

bool UniverseManager::connectNode(UniverseOwner* owner, UniverseGraphNode* node) {
  if (owner == nullptr || node == nullptr) return false;
  std::lock_guard lock(mutex_);
  UniverseGraphNode* upstream = owner;
  auto [first, last] = connections_.equal_range(upstream);
  for (auto it = first; it != last; ++it) {
    if (it->second == node) return true;
  }
  if (!connections_.add(upstream, node)) {
    OVPLOG_WARNING << "UniverseManager: connection table is full, node not connected to address "
                   << owner->universeAddress().toNumber();
    return false;
  }
  return true;
}

void UniverseManager::disconnectNode(UniverseOwner* owner, UniverseGraphNode* node) {
  std::lock_guard lock(mutex_);
  UniverseGraphNode* upstream = owner;
  while (connections_.removePair(upstream, node)) {
  }
}

void UniverseManager::forgetOwner(UniverseOwner* owner) {
  std::lock_guard lock(mutex_);
  // By pointer, not by address: another owner registered under the address it carries stays.
  std::erase_if(owners_, [owner](const auto& entry) { return entry.second == owner; });
  connections_.removeKey(owner);
}

void UniverseManager::forgetNode(UniverseGraphNode* node) {
  std::lock_guard lock(mutex_);
  std::erase_if(connections_, [node](const auto& entry) { return entry.second == node; });
}

// Nodes may connect or disconnect from inside their callbacks: the callbacks run over a
// snapshot, on the stack for the usual handful of nodes.
template <class F>
void UniverseManager::forEachConnectedNode(UniverseGraphNode* owner, F&& f) {
  constexpr size_t InlineNodes = 16;
  std::array<UniverseGraphNode*, InlineNodes> inlineNodes;
  std::vector<UniverseGraphNode*> moreNodes;
  size_t count = 0;
  auto [first, last] = connections_.equal_range(owner);
  for (auto it = first; it != last; ++it) {
    if (count < InlineNodes) {
      inlineNodes[count] = it->second;
    } else {
      moreNodes.push_back(it->second);
    }
    ++count;
  }
  for (size_t i = 0; i < count; ++i)
    f(i < InlineNodes ? inlineNodes[i] : moreNodes[i - InlineNodes]);
}

void UniverseManager::publishFrame(const UniverseFrame& frame) {
  if (frame.source == nullptr) return;
  std::lock_guard lock(mutex_);
  forEachConnectedNode(frame.source, [&](UniverseGraphNode* node) { node->onFrame(frame); });
}

void UniverseManager::ownerTimedOut(UniverseOwner* owner) {
  if (owner == nullptr) return;
  std::lock_guard lock(mutex_);
  forEachConnectedNode(owner, [&](UniverseGraphNode* node) { node->onSourceTimedOut(owner); });
}

std::vector<UniverseOwner*> UniverseManager::registeredOwners() const {
  std::vector<UniverseOwner*> owners;
  owners.reserve(owners_.size());
  for (const auto& entry : owners_) owners.push_back(entry.second);
  return owners;
}

void UniverseManager::tick() {
  forEachOwner([](UniverseOwner* owner) { owner->tick(); });
}
