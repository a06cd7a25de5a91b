#include "SacnMulticastRegistry.h"

#include <algorithm>
#include <exception>

#include "OVLogging.h"
#include "OVUdpSocket.h"
#include "SacnPacket.h"
#include "StringFunctions.h"

std::atomic<SacnMulticastRegistry*> SacnMulticastRegistry::current_{nullptr};

SacnMulticastRegistry::SacnMulticastRegistry() { current_.store(this); }

SacnMulticastRegistry::~SacnMulticastRegistry() {
  SacnMulticastRegistry* self = this;
  current_.compare_exchange_strong(self, nullptr);
}

SacnMulticastRegistry* SacnMulticastRegistry::instance() { return current_.load(); }

void SacnMulticastRegistry::setSocket(OVUdpSocket* socket) {
  std::lock_guard lock(mutex_);
  if (socket_ == socket) return;
  socket_ = socket;
  joined_.clear();
  refused_.clear();
  dirty_.store(true);
}

bool SacnMulticastRegistry::acquireUniverse(uint16_t universe) {
  std::lock_guard lock(mutex_);
  if (socket_ == nullptr || universe < sacn::MIN_UNIVERSE || universe > sacn::MAX_UNIVERSE)
    return false;
  for (Slot& slot : slots_) {
    if (slot.universe == universe) {
      ++slot.users;
      return true;
    }
  }
  for (Slot& slot : slots_) {
    if (slot.universe == 0) {
      slot = {universe, IPv4(sacn::multicastGroup(universe)), 1};
      dirty_.store(true);
      return true;
    }
  }
  OVPLOG_WARNING << "sACN multicast membership table is full (" << SlotCount
                 << " universes): universe " << universe << " is not joined";
  return false;
}

void SacnMulticastRegistry::releaseUniverse(uint16_t universe) {
  std::lock_guard lock(mutex_);
  if (socket_ == nullptr || universe == 0) return;
  for (Slot& slot : slots_) {
    if (slot.universe != universe) continue;
    if (slot.users < 2) {
      std::erase(refused_, slot.group);
      slot = {};
      dirty_.store(true);
    } else {
      --slot.users;
    }
    return;
  }
}

uint64_t SacnMulticastRegistry::userCount(uint16_t universe) const {
  std::lock_guard lock(mutex_);
  for (const Slot& slot : slots_) {
    if (universe != 0 && slot.universe == universe) return slot.users;
  }
  return 0;
}

std::vector<IPv4> SacnMulticastRegistry::joinedGroups() const {
  std::lock_guard lock(mutex_);
  return joined_;
}

void SacnMulticastRegistry::applyMemberships() {
  for (;;) {
    std::unique_lock apply(applyMutex_, std::try_to_lock);
    // The thread applying now goes round again for what changed meanwhile. Waiting here
    // could deadlock: a socket call may wait for this thread to leave its receive handler.
    if (!apply.owns_lock()) return;
    while (dirty_.exchange(false)) applyOnce();
    apply.unlock();
    if (!dirty_.load()) return;
  }
}

void SacnMulticastRegistry::applyOnce() {
  OVUdpSocket* socket;
  std::vector<IPv4> leaves;
  std::vector<std::pair<IPv4, uint16_t>> joins;
  {
    std::lock_guard lock(mutex_);
    socket = socket_;
    if (socket == nullptr) return;
    for (IPv4 group : joined_) {
      if (std::none_of(slots_.begin(), slots_.end(),
                       [&](const Slot& slot) { return slot.universe != 0 && slot.group == group; }))
        leaves.push_back(group);
    }
    for (const Slot& slot : slots_) {
      if (slot.universe == 0) continue;
      if (std::find(joined_.begin(), joined_.end(), slot.group) != joined_.end()) continue;
      if (std::find(refused_.begin(), refused_.end(), slot.group) != refused_.end()) continue;
      joins.emplace_back(slot.group, slot.universe);
    }
  }
  // Socket calls run with the mutex released: the receive path counts while they run.
  for (IPv4 group : leaves) {
    try {
      socket->unsubscribeMulticast(group);
    } catch (const std::exception& error) {
      OVPLOG_WARNING << "sACN: leaving multicast group " << StringFunctions::ipv4ToString(group)
                     << " failed: " << error.what();
    }
    std::lock_guard lock(mutex_);
    std::erase(joined_, group);
  }
  for (auto [group, universe] : joins) {
    bool joined = true;
    try {
      socket->subscribeMulticast(group);
    } catch (const std::exception& error) {
      joined = false;
      OVPLOG_WARNING << "sACN: joining multicast group " << StringFunctions::ipv4ToString(group)
                     << " for universe " << universe << " failed: " << error.what();
    }
    std::lock_guard lock(mutex_);
    if (socket_ != socket) return;
    (joined ? joined_ : refused_).push_back(group);
  }
}
