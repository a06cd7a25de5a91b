#include "SacnMulticastRegistry.h"

#include <algorithm>
#include <exception>
#include <set>

#include "OVLogging.h"
#include "OVUdpSocket.h"
#include "SacnPacket.h"
#include "StringFunctions.h"

std::atomic<SacnMulticastRegistry*> SacnMulticastRegistry::current_{nullptr};

namespace {

std::set<uint32_t> groupSet(const std::vector<IPv4>& groups) {
  std::set<uint32_t> values;
  for (IPv4 group : groups) values.insert(group.value());
  return values;
}

}  // namespace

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
  if (auto found = users_.find(universe); found != users_.end()) {
    ++found->second;
    return true;
  }
  if (users_.size() >= SlotCount) {
    OVPLOG_WARNING << "sACN multicast membership table is full (" << SlotCount
                   << " universes): universe " << universe << " is not joined";
    return false;
  }
  users_.emplace(universe, 1);
  dirty_.store(true);
  return true;
}

void SacnMulticastRegistry::releaseUniverse(uint16_t universe) {
  std::lock_guard lock(mutex_);
  if (socket_ == nullptr || universe == 0) return;
  auto found = users_.find(universe);
  if (found == users_.end()) return;
  if (found->second < 2) {
    std::erase(refused_, IPv4(sacn::multicastGroup(universe)));
    users_.erase(found);
    dirty_.store(true);
  } else {
    --found->second;
  }
}

uint64_t SacnMulticastRegistry::userCount(uint16_t universe) const {
  std::lock_guard lock(mutex_);
  auto found = users_.find(universe);
  return found != users_.end() ? found->second : 0;
}

std::vector<IPv4> SacnMulticastRegistry::joinedGroups() const {
  std::lock_guard lock(mutex_);
  return joined_;
}

void SacnMulticastRegistry::applyMemberships() {
  // Every sACN datagram asks: nothing changed is the usual answer, found without the mutex.
  if (!dirty_.load()) return;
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
    const std::set<uint32_t> joined = groupSet(joined_);
    const std::set<uint32_t> refused = groupSet(refused_);
    for (IPv4 group : joined_) {
      const uint32_t value = group.value();
      const bool wanted = (value & 0xFFFF0000u) == sacn::multicastGroup(0) &&
                          users_.contains(uint16_t(value & 0xFFFF));
      if (!wanted) leaves.push_back(group);
    }
    for (const auto& [universe, users] : users_) {
      const uint32_t group = sacn::multicastGroup(universe);
      if (joined.contains(group) || refused.contains(group)) continue;
      joins.emplace_back(IPv4(group), universe);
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
