#include "SignetUnifiedDeviceBridge.h"

#include <algorithm>
#include <string>

#include "UnifiedDeviceId.h"
#include "UnifiedDeviceManager.h"

namespace signet {

namespace {

using Protocol = UnifiedDevice::Protocol;

bool isZeroTuid(const Tuid& tuid) {
  return std::all_of(tuid.begin(), tuid.end(), [](uint8_t b) { return b == 0; });
}

bool isWorkingStatus(uint8_t status) {
  return status == uint8_t(ObservedDeviceStatus::Accepted) ||
         status == uint8_t(ObservedDeviceStatus::TuidConflict);
}

bool isObservedEntry(const DeviceInfo& info) { return info.bridgeValue & kBridgeObservedEntry; }

}  // namespace

RdmUid rdmUidOfTuid(const Tuid& tuid) {
  const uint16_t manufacturer = uint16_t((tuid[0] << 8) | tuid[1]);
  const uint32_t device =
      (uint32_t(tuid[2]) << 24) | (uint32_t(tuid[3]) << 16) | (uint32_t(tuid[4]) << 8) | tuid[5];
  return RdmUid(manufacturer, device);
}

SignetUnifiedDeviceBridge::SignetUnifiedDeviceBridge() { nodes_.reserve(kMaxNodeEntries); }

SignetUnifiedDeviceBridge::~SignetUnifiedDeviceBridge() { detachAll(); }

void SignetUnifiedDeviceBridge::detachAll() {
  if (!manager_) return;
  manager_->withLock([&] {
    for (auto it = observed_.begin(); it != observed_.end();) {
      manager_->detachDeviceInfo(&it->info);
      if (UnifiedDevice* device = manager_->findByUuid(it->uuid)) {
        // Only devices this bridge made for the sender: a merged one belongs to others.
        if (device->getDeviceInfos().empty()) manager_->removeDevice(nullptr, device);
      }
      it = observed_.erase(it);
    }
    for (NodeEntry& entry : nodes_) manager_->detachDeviceInfo(&entry.info);
  });
}

SignetUnifiedDeviceBridge::NodeEntry* SignetUnifiedDeviceBridge::findNodeEntry(const Tuid& tuid) {
  for (NodeEntry& entry : nodes_)
    if (entry.tuid == tuid) return &entry;
  return nullptr;
}

std::list<SignetUnifiedDeviceBridge::NodeEntry>::iterator
SignetUnifiedDeviceBridge::findObservedEntry(const ObservedDevice& observed) {
  return std::find_if(observed_.begin(), observed_.end(), [&](const NodeEntry& entry) {
    return entry.tuid == observed.tuid && entry.info.node.endpoint == observed.endpoint &&
           entry.info.node.ipv4Address == observed.sourceAddress.value();
  });
}

std::optional<Uuid> SignetUnifiedDeviceBridge::nodeUuid(const Tuid& tuid) const {
  for (const NodeEntry& entry : nodes_)
    if (entry.tuid == tuid) return entry.uuid;
  return std::nullopt;
}

UnifiedDevice* SignetUnifiedDeviceBridge::findUnifiedDevice(const NodeEntry& entry) {
  if (UnifiedDevice* device = manager_->findByUuid(entry.uuid)) return device;
  if (!entry.uuidOnly && entry.info.node.ipv4Address != 0)
    return manager_->findByIp(IPv4(entry.info.node.ipv4Address));
  return nullptr;
}

UnifiedDevice* SignetUnifiedDeviceBridge::createUnifiedDevice(NodeEntry& entry) {
  const IPv4 ip = entry.uuidOnly ? IPv4() : IPv4(entry.info.node.ipv4Address);
  UnifiedDevice device(UnifiedDeviceId(entry.uuid, ip, RdmUid(), zeroCid()));
  // The graph points at the entry's record, which outlives the device (detachAll).
  if (!device.addDevice(Protocol::SIGNET, &entry.info)) return nullptr;
  if (!manager_->addDevice(device)) return nullptr;
  UnifiedDevice* stored = manager_->findByUuid(entry.uuid);
  if (!stored) return nullptr;
  if (!stored->getParent()) {
    if (UnifiedDevice* root = manager_->getRootDevice()) root->addChild(0, stored);
  }
  return stored;
}

bool SignetUnifiedDeviceBridge::attachInfo(UnifiedDevice& device, NodeEntry& entry) {
  if (device.hasProtocol(Protocol::SIGNET)) {
    device.setDeviceInfo(Protocol::SIGNET, &entry.info);
    return true;
  }
  return device.addDevice(Protocol::SIGNET, &entry.info);
}

void SignetUnifiedDeviceBridge::updateEndpointPort(UnifiedDevice& device, const DeviceInfo& info) {
  const uint16_t endpoint = info.node.endpoint;
  if (endpoint == 0) return;
  const std::string name = !info.node.endpointLabel.empty()
                               ? info.node.endpointLabel
                               : "Endpoint " + std::to_string(endpoint);
  if (UnifiedDevice::PortInformation* port = device.getPort(endpoint)) {
    port->setName(name);
    port->setProtocol(Protocol::SIGNET);
    port->setUniverse(info.node.endpointUniverse);
    return;
  }
  device.addPort(endpoint, UnifiedDevice::PortInformation(name, true, Protocol::SIGNET,
                                                          info.node.endpointUniverse, {}));
}

UnifiedDevice* SignetUnifiedDeviceBridge::updateNode(const DiscoveryUpdate& update) {
  if (!manager_ || update.kind == DiscoveryUpdateKind::Seen) return nullptr;
  return manager_->withLock([&]() -> UnifiedDevice* {
    NodeEntry* entry = findNodeEntry(update.node.tuid);
    if (!entry) {
      if (nodes_.size() >= kMaxNodeEntries) return nullptr;
      NodeEntry& added = nodes_.emplace_back();
      added.tuid = update.node.tuid;
      added.uuid = UnifiedDeviceId::generateUuid();
      entry = &added;
    }
    entry->info.node = update.node;
    entry->info.state = uint8_t(update.node.state);
    entry->info.lastSeen = update.node.lastSeen;
    entry->info.bridgeState = 0;
    entry->info.bridgeValue = 0;

    UnifiedDevice* device = nullptr;
    bool byRdmUid = false;
    if (!isZeroTuid(entry->tuid)) {
      device = manager_->findByRdmUid(rdmUidOfTuid(entry->tuid));
      byRdmUid = device != nullptr;
    }
    if (!device) device = findUnifiedDevice(*entry);
    if (!device) {
      device = createUnifiedDevice(*entry);
      if (!device) return nullptr;
      updateEndpointPort(*device, entry->info);
      return device;
    }
    if (device->getId().getUuid() != entry->uuid) {
      if (byRdmUid) {
        if (UnifiedDevice* own = manager_->findByUuid(entry->uuid)) {
          own->removeDeviceInfo(&entry->info);
          manager_->removeDevice(own->getParent(), own);
        }
      }
      entry->uuid = device->getId().getUuid();
    }
    // Attached first: the graph indexes addresses of devices with a network protocol only, and
    // a device merged from RDM has none before this.
    if (!attachInfo(*device, *entry)) return nullptr;
    const IPv4 infoIp(entry->info.node.ipv4Address);
    const IPv4 oldIp = device->getId().getIp();
    if (infoIp.value() != 0 && oldIp != infoIp) {
      device->setIp(infoIp);
      manager_->setDeviceIp(device, oldIp, infoIp);
    }
    updateEndpointPort(*device, entry->info);
    return device;
  });
}

UnifiedDevice* SignetUnifiedDeviceBridge::updateObservedDevice(const ObservedDevice& observed) {
  if (!manager_) return nullptr;
  return manager_->withLock([&]() -> UnifiedDevice* {
    auto it = findObservedEntry(observed);
    if (it == observed_.end()) {
      if (observed_.size() >= kMaxObservedEntries) return nullptr;
      NodeEntry& added = observed_.emplace_back();
      added.tuid = observed.tuid;
      added.uuid = UnifiedDeviceId::generateUuid();
      added.uuidOnly = true;
      it = std::prev(observed_.end());
    }
    NodeEntry& entry = *it;
    DiscoveredNode& node = entry.info.node;
    const uint8_t status = uint8_t(observed.status);
    node.tuid = observed.tuid;
    node.endpoint = observed.endpoint;
    node.protocolVersion = observed.detail;
    node.deviceLabel = observed.name;
    node.uriPath = observed.uri;
    node.uriScope = observed.scope;
    node.scope = observed.scope;
    node.ipv4Address = observed.sourceAddress.value();
    node.sourcePort = observed.sourcePort;
    node.authenticated = status == 1 || status >= 4;
    node.writeLocked = status == 0;
    node.scopeAccepted = status != 5;
    entry.info.bridgeState = status;
    entry.info.bridgeValue = kBridgeObserved | kBridgeObservedEntry;
    entry.info.state = util::DeviceInfoBase::Answering;
    entry.info.lastSeen = observed.lastSeen;

    UnifiedDevice* device = findUnifiedDevice(entry);
    if (!device) return createUnifiedDevice(entry);
    if (!attachInfo(*device, entry)) return nullptr;
    return device;
  });
}

bool SignetUnifiedDeviceBridge::assignRdmUid(const Tuid& tuid, const RdmUid& uid) {
  if (!manager_ || uid.isZero()) return false;
  return manager_->withLock([&] {
    NodeEntry* entry = findNodeEntry(tuid);
    if (!entry) return false;
    UnifiedDevice* device = findUnifiedDevice(*entry);
    if (!device) return false;
    const RdmUid old = device->getId().getRdmUid();
    if (old == uid) return true;
    UnifiedDevice* holder = manager_->findByRdmUid(uid);
    if (holder && holder != device) return false;
    device->setRdmUid(uid);
    return manager_->setDeviceRdmUid(device, old, uid);
  });
}

bool SignetUnifiedDeviceBridge::eraseObservedEntry(std::list<NodeEntry>::iterator it) {
  if (UnifiedDevice* device = findUnifiedDevice(*it)) {
    if (!manager_->removeDevice(nullptr, device)) return false;
  }
  // A device that adopted the record without being ours (none today) must not keep it.
  manager_->detachDeviceInfo(&it->info);
  observed_.erase(it);
  return true;
}

size_t SignetUnifiedDeviceBridge::removeObservedDevicesOfNode(const Tuid& tuid) {
  if (!manager_) return 0;
  return manager_->withLock([&] {
    size_t erased = 0;
    for (auto it = observed_.begin(); it != observed_.end();) {
      auto next = std::next(it);
      if (it->tuid == tuid && isObservedEntry(it->info) && isWorkingStatus(it->info.bridgeState) &&
          eraseObservedEntry(it))
        ++erased;
      it = next;
    }
    return erased;
  });
}

bool SignetUnifiedDeviceBridge::removeObservedDevice(const ObservedDevice& observed) {
  if (!manager_) return false;
  return manager_->withLock([&] {
    auto it = findObservedEntry(observed);
    if (it == observed_.end()) return false;
    return eraseObservedEntry(it);
  });
}

size_t SignetUnifiedDeviceBridge::clearObservedDevices() {
  if (!manager_) return 0;
  return manager_->withLock([&] {
    size_t erased = 0;
    for (auto it = observed_.begin(); it != observed_.end();) {
      auto next = std::next(it);
      if (eraseObservedEntry(it)) ++erased;
      it = next;
    }
    return erased;
  });
}

}  // namespace signet
