#include "UniverseInputTable.h"

#include <optional>
#include <type_traits>

#include "SacnMulticastRegistry.h"
#include "UniverseManager.h"

namespace {

bool isFree(const UniverseOwner& input, uint64_t taps) {
  return input.universeAddress() == UniverseAddress{} && taps == 0;
}

// The first free input of a table, a new one while the table may still grow, else null.
template <class Table, class Make>
auto* freeOrNew(Table& table, Make make) {
  using Input = std::remove_reference_t<decltype(*make())>;
  for (auto& input : table) {
    if (isFree(*input, input->tapCount)) return static_cast<Input*>(input.get());
  }
  if (table.size() >= UniverseInputTable::MaxInputsPerKind) return static_cast<Input*>(nullptr);
  table.push_back(make());
  return static_cast<Input*>(table.back().get());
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
  for (size_t i = 0; i < ArtNetInputCount; ++i) artNet_.push_back(std::make_unique<ArtNetInput>());
  for (size_t i = 0; i < SacnInputPortCount; ++i)
    sacn_.push_back(std::make_unique<SacnInputPort>());
  for (size_t i = 0; i < SignetInputCount; ++i)
    signet_.push_back({std::make_unique<UniverseInput>(), 0});
}

size_t UniverseInputTable::inputCount() const {
  std::lock_guard lock(mutex_);
  return artNet_.size() + sacn_.size() + signet_.size();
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
    for (auto& entry : signet_) manager->removeOwner(entry.input.get());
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
    case UniverseAddress::ArtNetInputKind: {
      ArtNetInput* input = freeOrNew(artNet_, [] { return std::make_unique<ArtNetInput>(); });
      if (input == nullptr) return nullptr;
      giveAddress(*input, address);
      manager->addOwner(input);
      input->tapCount = 0;
      return input;
    }
    case UniverseAddress::SacnInputKind: {
      SacnInputPort* port = freeOrNew(sacn_, [] { return std::make_unique<SacnInputPort>(); });
      if (port == nullptr) return nullptr;
      giveAddress(*port, address);
      if (memberships_) memberships_->acquireUniverse(address.universe);
      manager->addOwner(port);
      port->tapCount = 0;
      return port;
    }
    case UniverseAddress::SignetInputKind: {
      if (address.variant > 1) return nullptr;
      SignetEntry* entry = nullptr;
      for (SignetEntry& candidate : signet_) {
        if (isFree(*candidate.input, candidate.taps)) {
          entry = &candidate;
          break;
        }
      }
      if (entry == nullptr) {
        if (signet_.size() >= MaxInputsPerKind) return nullptr;
        entry = &signet_.emplace_back(SignetEntry{std::make_unique<UniverseInput>(), 0});
      }
      UniverseInput& input = *entry->input;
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
      entry->taps = 0;
      return &input;
    }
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
      for (SignetEntry& entry : signet_) {
        if (entry.input->universeAddress() != address) continue;
        if (signetSupport_ != nullptr) {
          graph.reset();
          if (address.variant == 1) {
            signetSupport_->detachUniverse(address.universe);
          } else {
            signetSupport_->unsubscribeUniverse(address.universe);
          }
          graph.emplace();
        }
        entry.taps = 0;
        input = entry.input.get();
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
      for (SignetEntry& entry : signet_) {
        if (entry.input->universeAddress() == address) return &entry.taps;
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
    if (universes.size() == PublishedArtNetPorts) break;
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
