#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "UniverseManager.h"

// The owners a receive path hands its datagrams to, each looked up and cast to T once and
// remembered until any registration changes: a datagram then costs an array read instead of
// the manager's search and a dynamic_cast. Addresses whose universes share a slot take turns.
//
// Used with the manager's graph lock held, from one thread (keep one per thread), and only
// for as long as that lock is held: an owner may be gone once it is released.
template <class T, size_t Slots = 256>
class UniverseOwnerCache {
 public:
  constexpr UniverseOwnerCache() = default;

  T* find(UniverseManager& manager, UniverseAddress address) {
    const uint64_t version = UniverseManager::registrationsVersion();
    if (version != version_ || &manager != manager_) {
      entries_ = {};
      version_ = version;
      manager_ = &manager;
    }
    const uint32_t number = address.toNumber();
    Entry& entry = entries_[address.universe % Slots];
    if (!entry.known || entry.number != number) {
      entry = {number, true, dynamic_cast<T*>(manager.findOwner(address))};
    }
    return entry.owner;
  }

 private:
  struct Entry {
    uint32_t number = 0;
    bool known = false;
    T* owner = nullptr;  // none: no owner of type T holds the address
  };

  uint64_t version_ = 0;
  const UniverseManager* manager_ = nullptr;
  std::array<Entry, Slots> entries_{};
};
