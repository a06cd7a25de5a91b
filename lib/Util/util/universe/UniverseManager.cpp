/*
 * Maps addresses to owners and owners to the nodes that listen to them, and delivers frames and
 * time-outs along those connections. publishFrame() and ownerTimedOut() walk an owner's downstream
 * list, while tick() drives the owners' own time checks. Lookups and walks run on caches, a sorted
 * address index and per-node lists, so a change to either table must also mark its cache out of
 * date through registrationsChanged() or connectionsChanged().
 */
#include "UniverseManager.h"

#include <algorithm>
#include <array>
#include <vector>

#include "OVLogging.h"
#include "OVSystemTimeInterface.h"

std::atomic<UniverseManager*> UniverseManager::current_{nullptr};
std::atomic<uint64_t> UniverseManager::registrationsVersion_{1};

UniverseManager::UniverseManager(Clock clock, CapacityRule tables)
    : clock_(std::move(clock)), owners_(tables), connections_(tables) {
  registrationsChanged();
  UniverseManager* previous = current_.exchange(this);
  if (previous != nullptr) {
    OVPLOG_ERROR << "Created at least two instances of UniverseManager. Outside of tests, this "
                    "should never happen."
                 << static_cast<const void*>(previous) << " " << static_cast<const void*>(this);
  }
}

// A null clock becomes an empty function, and nowMicros() then returns 0.
UniverseManager::UniverseManager(OVSystemTimeInterface* clock, CapacityRule tables)
    : UniverseManager(clock != nullptr ? Clock([clock] { return clock->nowMicros(); }) : Clock(),
                      tables) {}

UniverseManager::~UniverseManager() {
  UniverseManager* self = this;
  // Clears the pointer only if it still names this manager, so destroying an older instance leaves
  // a newer one current.
  current_.compare_exchange_strong(self, nullptr);
  registrationsChanged();
}

void UniverseManager::registrationsChanged() {
  ownerIndexStale_ = true;
  registrationsVersion_.fetch_add(1, std::memory_order_relaxed);
}

bool UniverseManager::hasInstance() { return current_.load() != nullptr; }

int64_t UniverseManager::nowMicros() const { return clock_ ? clock_() : 0; }

namespace {
// Bumped by every change to any manager's connections: a node's list of downstream nodes is
// current while it carries the latest value.
std::atomic<uint64_t> connectionsVersion{1};
void connectionsChanged() { connectionsVersion.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

constinit thread_local UniverseManager* UniverseManager::GraphLock::heldByThisThread_ = nullptr;

void UniverseManager::GraphLock::take(UniverseManager* manager) {
  manager->mutex_.lock();
  taken_ = manager;
  // A thread can hold manager A, take B, then ask for A again: heldByThisThread_ names B by then,
  // so A's mutex is locked a second time, which a recursive mutex allows. outer_ keeps the chain,
  // and each release restores the entry before it.
  outer_ = heldByThisThread_;
  heldByThisThread_ = manager;
}

void UniverseManager::GraphLock::release() {
  heldByThisThread_ = outer_;
  taken_->mutex_.unlock();
}

bool UniverseManager::addOwner(UniverseOwner* owner) {
  if (owner == nullptr) return false;
  GraphLock lock(this);
  const UniverseAddress address = owner->universeAddress();
  // Also refuses an owner that is already registered under its own address.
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
  registrationsChanged();
  return true;
}

bool UniverseManager::removeOwner(UniverseOwner* owner) {
  if (owner == nullptr) return false;
  GraphLock lock(this);
  registrationsChanged();
  return owners_.removeKey(owner->universeAddress()) > 0;
}

UniverseOwner* UniverseManager::findOwner(UniverseAddress address) {
  GraphLock lock(this);
  if (ownerIndexStale_) {
    // Each address's first owner, as the table finds it, in one sorted array: every datagram
    // looks its universe up here, and registrations change seldom.
    ownerIndex_.clear();
    for (const auto& [registered, owner] : owners_) {
      const uint32_t number = registered.toNumber();
      // Keeps just the first of neighbouring entries with the same number, so equal addresses must
      // sit side by side in the table.
      if (ownerIndex_.empty() || ownerIndex_.back().first != number)
        ownerIndex_.emplace_back(number, owner);
    }
    std::sort(ownerIndex_.begin(), ownerIndex_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    ownerIndexStale_ = false;
  }
  const uint32_t number = address.toNumber();
  // The search gives the first entry not below the key, so the number is compared again
  // afterwards. Kind 5, variant 0, universe 1 is 83886081; if only 83886082 is registered, the
  // search lands there and the answer is null.
  auto found = std::lower_bound(ownerIndex_.begin(), ownerIndex_.end(), number,
                                [](const auto& entry, uint32_t key) { return entry.first < key; });
  return found != ownerIndex_.end() && found->first == number ? found->second : nullptr;
}

bool UniverseManager::moveOwner(UniverseOwner* owner, UniverseAddress newAddress) {
  if (owner == nullptr) return false;
  GraphLock lock(this);
  // Only the owner's own registration moves: another owner that holds the address it
  // happens to carry stays registered.
  const bool registered = owners_.removePair(owner->universeAddress(), owner);
  registrationsChanged();
  // Changed only after the removal, which finds the entry by the old address, and before
  // addOwner(), which registers under the new one.
  owner->setUniverseAddress(newAddress);
  return !registered || addOwner(owner);
}

void UniverseManager::changeInputUniverse(UniverseAddress oldAddress, UniverseAddress newAddress) {
  OVPLOG_INFO << "changeInputUniverse: OLD=" << oldAddress.toNumber()
              << " NEW=" << newAddress.toNumber();
  GraphLock lock(this);
  if (UniverseOwner* owner = findOwner(oldAddress)) moveOwner(owner, newAddress);
}

bool UniverseManager::connectNode(UniverseOwner* owner, UniverseGraphNode* node) {
  if (owner == nullptr || node == nullptr) return false;
  GraphLock lock(this);
  UniverseGraphNode* upstream = owner;
  auto [first, last] = connections_.equal_range(upstream);
  for (auto it = first; it != last; ++it) {
    // A repeated connect succeeds without a second entry, so the node gets each frame once.
    if (it->second == node) return true;
  }
  connectionsChanged();
  if (!connections_.add(upstream, node)) {
    OVPLOG_WARNING << "UniverseManager: connection table is full, node not connected to address "
                   << owner->universeAddress().toNumber();
    return false;
  }
  return true;
}

void UniverseManager::disconnectNode(UniverseOwner* owner, UniverseGraphNode* node) {
  GraphLock lock(this);
  UniverseGraphNode* upstream = owner;
  connectionsChanged();
  while (connections_.removePair(upstream, node)) {
  }
}

void UniverseManager::forgetOwner(UniverseOwner* owner) {
  GraphLock lock(this);
  // By pointer, not by address: another owner registered under the address it carries stays.
  std::erase_if(owners_, [owner](const auto& entry) { return entry.second == owner; });
  registrationsChanged();
  // These are the connections leading from the owner; those leading to it are dropped by
  // forgetNode(), called from the node destructor.
  connections_.removeKey(owner);
  connectionsChanged();
}

void UniverseManager::forgetNode(UniverseGraphNode* node) {
  GraphLock lock(this);
  std::erase_if(connections_, [node](const auto& entry) { return entry.second == node; });
  connectionsChanged();
}

// Nodes may connect or disconnect from inside their callbacks: the callbacks run over a
// snapshot, on the stack for the usual handful of nodes.
template <class F>
void UniverseManager::forEachConnectedNode(UniverseGraphNode* owner, F&& f) {
  const uint64_t version = connectionsVersion.load(std::memory_order_relaxed);
  // The version is shared by all managers, so the list also records whose connections it holds.
  if (owner->downstreamVersion_ != version || owner->downstreamManager_ != this) {
    owner->downstream_.clear();
    auto [first, last] = connections_.equal_range(owner);
    for (auto it = first; it != last; ++it) owner->downstream_.push_back(it->second);
    owner->downstreamVersion_ = version;
    owner->downstreamManager_ = this;
  }
  constexpr size_t InlineNodes = 16;
  const size_t count = owner->downstream_.size();
  // The loop needs its own copy because a callback that changes connections and publishes from the
  // same owner again rebuilds downstream_ meanwhile. A node disconnected during the walk still
  // gets this call, and one connected during it waits for the next. Up to 16 nodes are copied to
  // the stack; 17 go to the heap.
  if (count <= InlineNodes) {
    std::array<UniverseGraphNode*, InlineNodes> nodes;
    std::copy_n(owner->downstream_.begin(), count, nodes.begin());
    for (size_t i = 0; i < count; ++i) f(nodes[i]);
  } else {
    const std::vector<UniverseGraphNode*> nodes = owner->downstream_;
    for (UniverseGraphNode* node : nodes) f(node);
  }
}

void UniverseManager::publishFrame(const UniverseFrame& frame) {
  if (frame.source == nullptr) return;
  GraphLock lock(this);
  forEachConnectedNode(frame.source, [&](UniverseGraphNode* node) { node->onFrame(frame); });
}

void UniverseManager::ownerTimedOut(UniverseOwner* owner) {
  if (owner == nullptr) return;
  GraphLock lock(this);
  forEachConnectedNode(owner, [&](UniverseGraphNode* node) { node->onSourceTimedOut(owner); });
}

// Takes no lock itself, so the caller must hold it, as forEachOwner() does. The result is a copy,
// which lets callbacks change the table during the walk.
std::vector<UniverseOwner*> UniverseManager::registeredOwners() const {
  std::vector<UniverseOwner*> owners;
  owners.reserve(owners_.size());
  for (const auto& entry : owners_) owners.push_back(entry.second);
  return owners;
}

void UniverseManager::tick() {
  // An owner unregistered by an earlier owner's tick is still ticked in this pass.
  forEachOwner([](UniverseOwner* owner) { owner->tick(); });
}
