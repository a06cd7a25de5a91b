#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "StaticMultimap.h"
#include "UniverseAddress.h"
#include "UniverseOwner.h"

class OVSystemTimeInterface;

// The registry of universe owners and of the nodes connected downstream of them.
//
// One recursive mutex guards the whole graph: registrations, connections and every owner's
// state. Frames and syncs arrive on socket receive threads and ticks on the tick thread;
// the owners take this lock themselves (GraphLock), so callers need not. A caller that
// reads an owner's frame from another thread holds it too (withLock).
//
// Owners and nodes are not owned. One destroyed while registered or connected takes its
// registrations and connections with it, so that a later object at the same address
// inherits none.
class UniverseManager {
 public:
  using Clock = std::function<int64_t()>;  // microseconds of the process clock
  using OwnerTable = StaticMultimap<UniverseAddress, UniverseOwner*, 10>;
  using ConnectionTable = StaticMultimap<UniverseGraphNode*, UniverseGraphNode*, 10>;

  // Becomes the process-wide instance. `tables`: whether the owner and connection tables
  // refuse inserts beyond their declared capacity.
  explicit UniverseManager(Clock clock, CapacityRule tables = CapacityRule::Declared);
  // The clock is not owned and outlives the manager.
  explicit UniverseManager(OVSystemTimeInterface* clock,
                           CapacityRule tables = CapacityRule::Declared);
  ~UniverseManager();
  UniverseManager(const UniverseManager&) = delete;
  UniverseManager& operator=(const UniverseManager&) = delete;

  static UniverseManager* instance() { return current_.load(); }
  static bool hasInstance();

  int64_t nowMicros() const;

  // Holds the current instance's lock, when there is an instance. A thread that already holds
  // the manager's lock through an outer GraphLock takes nothing: a datagram passes a dozen of
  // them on its way through the graph.
  class GraphLock {
   public:
    GraphLock() : GraphLock(instance()) {}
    explicit GraphLock(UniverseManager* manager) {
      if (manager != nullptr && heldByThisThread_ != manager) take(manager);
    }
    ~GraphLock() {
      if (taken_ != nullptr) release();
    }
    GraphLock(const GraphLock&) = delete;
    GraphLock& operator=(const GraphLock&) = delete;

   private:
    void take(UniverseManager* manager);
    void release();

    // The manager whose lock this thread holds through its outermost GraphLock.
    static constinit thread_local UniverseManager* heldByThisThread_;
    UniverseManager* taken_ = nullptr;
    UniverseManager* outer_ = nullptr;  // what this thread held before, restored at the end
  };

  template <class F>
  decltype(auto) withLock(F&& f) {
    GraphLock lock(this);
    return std::forward<F>(f)();
  }

  // False, logged, when the address is taken or the table refuses the owner.
  bool addOwner(UniverseOwner* owner);
  // Removes every owner registered under the owner's address.
  bool removeOwner(UniverseOwner* owner);
  UniverseOwner* findOwner(UniverseAddress address);
  // Changes with every registration change of any manager, and when a manager is created or
  // destroyed: what findOwner answered stays true while it reads the same. Read it under the
  // graph's lock.
  static uint64_t registrationsVersion() {
    return registrationsVersion_.load(std::memory_order_relaxed);
  }
  // Gives the owner a new address and, when it was registered, registers it again; false
  // when that re-registration is refused (the owner is then unregistered).
  bool moveOwner(UniverseOwner* owner, UniverseAddress newAddress);
  void changeInputUniverse(UniverseAddress oldAddress, UniverseAddress newAddress);

  // False, logged, when the connection table refuses the connection.
  bool connectNode(UniverseOwner* owner, UniverseGraphNode* node);
  void disconnectNode(UniverseOwner* owner, UniverseGraphNode* node);

  // Hands the frame to every node connected to its source.
  void publishFrame(const UniverseFrame& frame);
  // Tells every node connected to the owner that it timed out.
  void ownerTimedOut(UniverseOwner* owner);
  // Ticks every registered owner in address order.
  void tick();
  // Calls `f` with every registered owner in address order, under the graph's lock; `f` may
  // register and unregister owners.
  template <class F>
  void forEachOwner(F&& f) {
    GraphLock lock(this);
    for (UniverseOwner* owner : registeredOwners()) f(owner);
  }

 private:
  friend class UniverseOwner;
  friend class UniverseGraphNode;

  // From the destructors: the owner's own registrations and the connections from it.
  void forgetOwner(UniverseOwner* owner);
  // The connections that lead to the node.
  void forgetNode(UniverseGraphNode* node);

  template <class F>
  void forEachConnectedNode(UniverseGraphNode* owner, F&& f);
  std::vector<UniverseOwner*> registeredOwners() const;

  // findOwner's index is out of date, and so is every cached lookup.
  void registrationsChanged();

  static std::atomic<UniverseManager*> current_;
  static std::atomic<uint64_t> registrationsVersion_;

  Clock clock_;
  OwnerTable owners_;
  // What findOwner searches: each address's number with its first owner, sorted; rebuilt on
  // the first search after any change of `owners_`.
  std::vector<std::pair<uint32_t, UniverseOwner*>> ownerIndex_;
  bool ownerIndexStale_ = true;
  ConnectionTable connections_;
  std::recursive_mutex mutex_;  // taken through GraphLock only
};
