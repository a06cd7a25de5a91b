#include "UniverseInputTable.h"

#include <optional>

#include "SacnMulticastRegistry.h"
#include "UniverseManager.h"

namespace {

bool isFree(const UniverseOwner& input, uint64_t taps) {
  return input.universeAddress() == UniverseAddress{} && taps == 0;
}

void giveAddress(UniverseOwner& input, UniverseAddress address) {
  if (UniverseManager* manager = UniverseManager::instance()) {
    manager->moveOwner(&input, address);
  } else {
    input.setUniverseAddress(address);
  }
}

}  // namespace

UniverseInputTable::UniverseInputTable(SacnMulticastRegistry* memberships,
                                       ISignetUniverseSupport* signet)
    : memberships_(memberships), signetSupport_(signet) {
  for (auto& input : artNet_) input = std::make_unique<ArtNetInput>();
  for (auto& port : sacn_) port = std::make_unique<SacnInputPort>();
  for (auto& input : signet_) input = std::make_unique<UniverseInput>();
}

UniverseInputTable::~UniverseInputTable() {
  std::lock_guard lock(mutex_);
  if (UniverseManager* manager = UniverseManager::instance()) {
    for (auto& input : artNet_) manager->removeOwner(input.get());
    for (auto& port : sacn_) {
      if (port->universeAddress() != UniverseAddress{}) {
        if (memberships_) memberships_->releaseUniverse(port->universeAddress().universe);
        manager->removeOwner(port.get());
      }
    }
    for (auto& input : signet_) manager->removeOwner(input.get());
  }
}

void UniverseInputTable::setArtNetPortsChanged(ArtNetPortsChanged callback) {
  std::lock_guard lock(mutex_);
  artNetPortsChanged_ = std::move(callback);
}

bool UniverseInputTable::addUniverseTap(UniverseAddress address, UniverseGraphNode* node) {
  if (node == nullptr || address == UniverseAddress{}) return false;
  UniverseManager* manager = UniverseManager::instance();
  if (manager == nullptr) return false;
  bool republish = false;
  {
    std::lock_guard lock(mutex_);
    UniverseOwner* owner = findOrCreateLocked(address);
    if (owner == nullptr) return false;
    manager->connectNode(owner, node);
    if (uint64_t* taps = tapCountOf(address)) {
      republish = address.kind == UniverseAddress::ArtNetInputKind && *taps == 0;
      ++*taps;
    }
  }
  if (republish) publishArtNetInputPorts();
  if (memberships_) memberships_->applyMemberships();
  return true;
}

void UniverseInputTable::removeUniverseTap(UniverseAddress address, UniverseGraphNode* node) {
  if (node == nullptr || address == UniverseAddress{}) return;
  UniverseManager* manager = UniverseManager::instance();
  if (manager == nullptr) return;
  bool republish = false;
  {
    std::lock_guard lock(mutex_);
    UniverseOwner* owner = manager->findOwner(address);
    if (owner == nullptr) return;
    manager->disconnectNode(owner, node);
    uint64_t* taps = tapCountOf(address);
    if (taps == nullptr) return;
    if (*taps <= 1) {
      releaseLocked(address);
      republish = address.kind == UniverseAddress::ArtNetInputKind;
    } else {
      --*taps;
    }
  }
  if (republish) publishArtNetInputPorts();
  if (memberships_) memberships_->applyMemberships();
}

UniverseOwner* UniverseInputTable::findOrCreateUniverseInput(UniverseAddress address) {
  UniverseOwner* owner;
  {
    std::lock_guard lock(mutex_);
    owner = findOrCreateLocked(address);
  }
  if (memberships_) memberships_->applyMemberships();
  return owner;
}

bool UniverseInputTable::releaseUniverseInput(UniverseAddress address) {
  bool released;
  {
    std::lock_guard lock(mutex_);
    released = releaseLocked(address);
  }
  if (released && address.kind == UniverseAddress::ArtNetInputKind) publishArtNetInputPorts();
  if (memberships_) memberships_->applyMemberships();
  return released;
}

UniverseOwner* UniverseInputTable::findOrCreateLocked(UniverseAddress address) {
  UniverseManager* manager = UniverseManager::instance();
  if (manager == nullptr) return nullptr;
  // Optional: the Sig-Net monitor feeds its inputs under its own lock, so its calls are made
  // without the graph's.
  std::optional<UniverseManager::GraphLock> graph(std::in_place);
  if (UniverseOwner* owner = manager->findOwner(address)) return owner;
  switch (address.kind) {
    case UniverseAddress::ArtNetInputKind:
      for (auto& input : artNet_) {
        if (!isFree(*input, input->tapCount)) continue;
        giveAddress(*input, address);
        manager->addOwner(input.get());
        input->tapCount = 0;
        return input.get();
      }
      return nullptr;
    case UniverseAddress::SacnInputKind:
      for (auto& port : sacn_) {
        if (!isFree(*port, port->tapCount)) continue;
        giveAddress(*port, address);
        if (memberships_) memberships_->acquireUniverse(address.universe);
        manager->addOwner(port.get());
        port->tapCount = 0;
        return port.get();
      }
      return nullptr;
    case UniverseAddress::SignetInputKind:
      if (address.variant > 1) return nullptr;
      for (size_t i = 0; i < SignetInputCount; ++i) {
        UniverseInput& input = *signet_[i];
        if (!isFree(input, signetTaps_[i])) continue;
        giveAddress(input, address);
        graph.reset();
        const bool agreed =
            signetSupport_ != nullptr &&
            (address.variant == 1 ? signetSupport_->attachUniverse(address.universe, input)
                                  : signetSupport_->subscribeUniverse(address.universe, input));
        graph.emplace();
        if (!agreed) {
          giveAddress(input, {});
          return nullptr;
        }
        manager->addOwner(&input);
        signetTaps_[i] = 0;
        return &input;
      }
      return nullptr;
    default:
      return nullptr;
  }
}

bool UniverseInputTable::releaseLocked(UniverseAddress address) {
  UniverseManager* manager = UniverseManager::instance();
  if (manager == nullptr) return false;
  std::optional<UniverseManager::GraphLock> graph(std::in_place);
  UniverseOwner* input = nullptr;
  switch (address.kind) {
    case UniverseAddress::ArtNetInputKind:
      for (auto& candidate : artNet_) {
        if (candidate->universeAddress() != address) continue;
        candidate->tapCount = 0;
        input = candidate.get();
        break;
      }
      break;
    case UniverseAddress::SacnInputKind:
      for (auto& candidate : sacn_) {
        if (candidate->universeAddress() != address) continue;
        if (memberships_) memberships_->releaseUniverse(address.universe);
        candidate->tapCount = 0;
        input = candidate.get();
        break;
      }
      break;
    case UniverseAddress::SignetInputKind:
      for (size_t i = 0; i < SignetInputCount; ++i) {
        if (signet_[i]->universeAddress() != address) continue;
        if (signetSupport_ != nullptr) {
          graph.reset();
          if (address.variant == 1) {
            signetSupport_->detachUniverse(address.universe);
          } else {
            signetSupport_->unsubscribeUniverse(address.universe);
          }
          graph.emplace();
        }
        signetTaps_[i] = 0;
        input = signet_[i].get();
        break;
      }
      break;
    default:
      break;
  }
  if (input == nullptr) return false;
  manager->removeOwner(input);
  giveAddress(*input, {});
  return true;
}

uint64_t* UniverseInputTable::tapCountOf(UniverseAddress address) {
  switch (address.kind) {
    case UniverseAddress::ArtNetInputKind:
      for (auto& input : artNet_) {
        if (input->universeAddress() == address) return &input->tapCount;
      }
      return nullptr;
    case UniverseAddress::SacnInputKind:
      for (auto& port : sacn_) {
        if (port->universeAddress() == address) return &port->tapCount;
      }
      return nullptr;
    case UniverseAddress::SignetInputKind:
      for (size_t i = 0; i < SignetInputCount; ++i) {
        if (signet_[i]->universeAddress() == address) return &signetTaps_[i];
      }
      return nullptr;
    default:
      return nullptr;
  }
}

std::vector<uint16_t> UniverseInputTable::publishedLocked() const {
  std::vector<uint16_t> universes;
  for (const auto& input : artNet_) {
    const UniverseAddress address = input->universeAddress();
    if (input->tapCount != 0 && address != UniverseAddress{} &&
        address.kind == UniverseAddress::ArtNetInputKind)
      universes.push_back(address.universe);
  }
  return universes;
}

std::vector<uint16_t> UniverseInputTable::publishedArtNetUniverses() const {
  std::lock_guard lock(mutex_);
  return publishedLocked();
}

void UniverseInputTable::publishArtNetInputPorts() {
  ArtNetPortsChanged callback;
  std::vector<uint16_t> universes;
  {
    std::lock_guard lock(mutex_);
    callback = artNetPortsChanged_;
    universes = publishedLocked();
  }
  if (callback) callback(universes);
}
