#include "UnifiedDeviceManager.h"

#include <algorithm>
#include <map>

#include "OVLogging.h"
#include "StringFunctions.h"

namespace {

template <class Index, class Key>
UnifiedDevice* firstDevice(const Index& index, const Key& key) {
  UnifiedDevice* const* found = index.findValue(key);
  return found != nullptr ? *found : nullptr;
}

template <class Index>
void eraseValue(Index& index, const UnifiedDevice* device) {
  std::erase_if(index, [device](const auto& entry) { return entry.second == device; });
}

// "[IP: 10.0.0.1 | UUID: 0a1b2c3d]": the bracketed part of a device's label.
std::string deviceLabel(const UnifiedDevice& device) {
  const UnifiedDeviceId& id = device.getId();
  std::string label = device.getDisplayName() + " [";
  if (id.hasIp()) label += "IP: " + StringFunctions::ipv4ToString(id.getIp());
  if (id.hasIp() && id.hasUuid()) label += " | ";
  if (id.hasUuid()) label += "UUID: " + shortUuidText(id.getUuid());
  label += ']';
  return label;
}

void appendPadded(std::string& out, const std::string& text, size_t width) {
  out += text;
  if (text.size() < width) out.append(width - text.size(), ' ');
}

}  // namespace

UnifiedDeviceManager::UnifiedDeviceManager() = default;
UnifiedDeviceManager::~UnifiedDeviceManager() = default;

bool UnifiedDeviceManager::addDevice(UnifiedDevice device) {
  std::lock_guard lock(mutex_);
  const UnifiedDeviceId& id = device.getId();
  if (id.hasUuid() && uuidIndex_.containsKey(id.getUuid())) {
    OVPLOG_DEBUG << "Trying to add device with existing UUID " << id.getUuidString();
    return false;
  }
  if (id.hasIp() && !id.hasCid() && ipIndex_.containsKey(id.getIp())) {
    OVPLOG_DEBUG << "Trying to add device with existing IP "
                 << StringFunctions::ipv4ToString(id.getIp());
    return false;
  }
  if (id.hasRdmUid() && rdmUidIndex_.containsKey(id.getRdmUid())) {
    OVPLOG_DEBUG << "Trying to add device with existing RDM UID "
                 << StringFunctions::rdmUidToString(id.getRdmUid());
    return false;
  }
  if (id.hasCid() && cidIndex_.containsKey(id.getCid())) {
    OVPLOG_DEBUG << "Trying to add device with existing CID "
                 << OVLogging::cidToLogText(id.getCid());
    return false;
  }
  // A full table is logged, never grown: forged datagrams must not grow the model.
  if (devices_.size() >= kUnifiedDeviceCapacity) {
    if (const auto heldBack = tableFull_.admit()) {
      OVPLOG_WARNING << "Unified device table full (" << kUnifiedDeviceCapacity
                     << " devices): device " << id << " refused" << suppressedNote(*heldBack);
    }
    return false;
  }

  OVPLOG_DEBUG << "Adding new UnifiedDevice with ID " << id;
  UnifiedDevice& stored = devices_.emplace_back(std::move(device));
  const UnifiedDeviceId& storedId = stored.getId();
  uuidIndex_.add(storedId.getUuid(), &stored);
  if (storedId.hasRdmUid()) rdmUidIndex_.add(storedId.getRdmUid(), &stored);
  if (storedId.hasIp()) ipIndex_.add(storedId.getIp(), &stored);
  if (storedId.hasCid()) cidIndex_.add(storedId.getCid(), &stored);
  adoptStoredCopyLocked(stored);
  return true;
}

bool UnifiedDeviceManager::isStoredLocked(const UnifiedDevice* device) const {
  if (device == &root_) return true;
  return std::any_of(devices_.begin(), devices_.end(),
                     [device](const UnifiedDevice& stored) { return &stored == device; });
}

// The offered device is a temporary: nothing in the stored copy may point at it, nor at
// any other device that is not stored. Pointers are compared, never followed.
void UnifiedDeviceManager::adoptStoredCopyLocked(UnifiedDevice& stored) {
  for (auto& entry : stored.ports_) {
    UnifiedDevice::PortInformation& info = entry.second;
    info.owner_ = &stored;
    if (info.targetDevice_ == nullptr || isStoredLocked(info.targetDevice_)) continue;
    // Re-resolved from the identity the pointer was set with.
    UnifiedDevice* resolved =
        info.target_.hasUuid() ? firstDevice(uuidIndex_, info.target_.getUuid()) : nullptr;
    info.targetDevice_ = resolved == &stored ? nullptr : resolved;
  }
  if (stored.parent_ != nullptr && !isStoredLocked(stored.parent_)) stored.parent_ = nullptr;
  stored.getChildren();
}

bool UnifiedDeviceManager::removeDevice(UnifiedDevice* parent, UnifiedDevice* device) {
  std::lock_guard lock(mutex_);
  if (device == nullptr || device == &root_) return false;

  if (parent == nullptr) parent = device->parent_;
  if (parent != nullptr) parent->removeChild(device);

  const UnifiedDeviceId& id = device->getId();
  auto clearPortsTo = [&](UnifiedDevice& holder) {
    for (auto& entry : holder.ports_) {
      UnifiedDevice::PortInformation& info = entry.second;
      const bool sameUuid = id.hasUuid() && info.target_.getUuid() == id.getUuid();
      if (sameUuid || info.getTargetDevice() == device) info.setTargetDevice(nullptr);
    }
    eraseValue(holder.children_, device);
  };
  clearPortsTo(root_);
  for (UnifiedDevice& stored : devices_) {
    if (&stored != device) clearPortsTo(stored);
    if (stored.parent_ == device) stored.parent_ = nullptr;
  }
  device->parent_ = nullptr;

  eraseValue(uuidIndex_, device);
  eraseValue(rdmUidIndex_, device);
  eraseValue(ipIndex_, device);
  eraseValue(cidIndex_, device);

  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (&*it == device) {
      devices_.erase(it);
      return true;
    }
  }
  return false;
}

UnifiedDevice* UnifiedDeviceManager::findByUuid(const Uuid& uuid) {
  std::lock_guard lock(mutex_);
  return firstDevice(uuidIndex_, uuid);
}

UnifiedDevice* UnifiedDeviceManager::findByIp(IPv4 ip) {
  std::lock_guard lock(mutex_);
  return firstDevice(ipIndex_, ip);
}

UnifiedDevice* UnifiedDeviceManager::findByRdmUid(const RdmUid& rdmUid) {
  std::lock_guard lock(mutex_);
  return firstDevice(rdmUidIndex_, rdmUid);
}

UnifiedDevice* UnifiedDeviceManager::findByCid(const AcnCid& cid) {
  std::lock_guard lock(mutex_);
  return firstDevice(cidIndex_, cid);
}

UnifiedDevice* UnifiedDeviceManager::getRootDevice() {
  std::lock_guard lock(mutex_);
  return &root_;
}

std::vector<UnifiedDevice> UnifiedDeviceManager::getAllDevices() {
  std::lock_guard lock(mutex_);
  return {devices_.begin(), devices_.end()};
}

UnifiedDeviceManager::IpIndex UnifiedDeviceManager::devicesByIp() {
  std::lock_guard lock(mutex_);
  return ipIndex_;
}

size_t UnifiedDeviceManager::deviceCount() {
  std::lock_guard lock(mutex_);
  return devices_.size();
}

void UnifiedDeviceManager::forEachDevice(const std::function<bool(UnifiedDevice&)>& visitor) {
  std::lock_guard lock(mutex_);
  for (auto it = devices_.begin(); it != devices_.end();) {
    UnifiedDevice& device = *it++;
    if (!visitor(device)) return;
  }
}

bool UnifiedDeviceManager::setDeviceIp(UnifiedDevice* device, IPv4 oldIp, IPv4 newIp) {
  std::lock_guard lock(mutex_);
  if (device == nullptr) return false;
  bool result = false;
  if (!oldIp.isEmpty()) result = ipIndex_.removePair(oldIp, device);
  if (!newIp.isEmpty() && device->hasNetworkProtocol()) {
    ipIndex_.removePair(newIp, device);
    ipIndex_.add(newIp, device);
    result = true;
  }
  return result;
}

bool UnifiedDeviceManager::setDeviceRdmUid(UnifiedDevice* device, const RdmUid& oldUid,
                                           const RdmUid& newUid) {
  std::lock_guard lock(mutex_);
  if (device == nullptr) return false;
  if (!oldUid.isZero()) rdmUidIndex_.removePair(oldUid, device);
  if (newUid.isZero()) return false;
  rdmUidIndex_.removePair(newUid, device);
  rdmUidIndex_.add(newUid, device);
  return true;
}

bool UnifiedDeviceManager::setDeviceCid(UnifiedDevice* device, const AcnCid& oldCid,
                                        const AcnCid& newCid) {
  std::lock_guard lock(mutex_);
  if (device == nullptr) return false;
  if (!isZeroCid(oldCid)) cidIndex_.removePair(oldCid, device);
  if (isZeroCid(newCid)) return false;
  cidIndex_.removePair(newCid, device);
  cidIndex_.add(newCid, device);
  return true;
}

bool UnifiedDeviceManager::reassignUuid(const Uuid& oldUuid, const Uuid& newUuid) {
  std::lock_guard lock(mutex_);
  if (oldUuid == newUuid) return true;
  UnifiedDevice* device = findByUuid(oldUuid);
  if (device == nullptr) {
    OVPLOG_WARNING << "reassignUuid: no device with UUID "
                   << StringFunctions::uuidToString(oldUuid);
    return false;
  }
  if (uuidIndex_.containsKey(newUuid)) {
    OVPLOG_WARNING << "reassignUuid: UUID " << StringFunctions::uuidToString(newUuid)
                   << " is already taken";
    return false;
  }
  // Only this device's entry: devices without UUID share the all-zero key.
  uuidIndex_.removePair(oldUuid, device);
  device->setUuid(newUuid);
  uuidIndex_.add(newUuid, device);

  size_t rewritten = root_.rewritePortTargets(oldUuid, newUuid);
  for (UnifiedDevice& stored : devices_) rewritten += stored.rewritePortTargets(oldUuid, newUuid);
  OVPLOG_INFO << "reassignUuid: " << StringFunctions::uuidToString(oldUuid) << " -> "
              << StringFunctions::uuidToString(newUuid) << " (" << rewritten
              << " port targets rewritten)";
  return true;
}

size_t UnifiedDeviceManager::forgetDevicesOf(const util::DeviceInfoBase* record) {
  std::lock_guard lock(mutex_);
  if (record == nullptr) return 0;
  const auto onlyRdmBesides = [record](const UnifiedDevice& device) {
    for (const auto& [protocol, info] : device.getDeviceInfos())
      if (info != nullptr && info != record && protocol != UnifiedDevice::Protocol::RDM)
        return false;
    return true;
  };
  std::vector<UnifiedDevice*> gone;
  for (UnifiedDevice& stored : devices_) {
    const auto& infos = stored.getDeviceInfos();
    const bool holds = std::any_of(infos.begin(), infos.end(),
                                   [record](const auto& entry) { return entry.second == record; });
    if (holds && onlyRdmBesides(stored)) gone.push_back(&stored);
  }
  // The RDM devices that hang under them and nothing else knows go with them.
  for (size_t i = 0; i < gone.size(); ++i) {
    for (const auto& [port, child] : gone[i]->getChildren()) {
      if (child == nullptr || !onlyRdmBesides(*child) || !child->getChildren().empty()) continue;
      if (std::find(gone.begin(), gone.end(), child) == gone.end()) gone.push_back(child);
    }
  }
  detachDeviceInfo(record);
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) removeDevice(nullptr, *it);
  return gone.size();
}

size_t UnifiedDeviceManager::detachDeviceInfo(const util::DeviceInfoBase* record) {
  std::lock_guard lock(mutex_);
  if (record == nullptr) return 0;
  size_t removed = root_.removeDeviceInfo(record);
  for (UnifiedDevice& stored : devices_) removed += stored.removeDeviceInfo(record);
  return removed;
}

UnifiedDevice::Protocol UnifiedDeviceManager::protocolForIndex(int protocolIndex) {
  using P = UnifiedDevice::Protocol;
  switch (protocolIndex) {
    case IProtocolManager::ArtNetIndex:
      return P::ARTNET;
    case IProtocolManager::RdmIndex:
      return P::RDM;
    case IProtocolManager::LlrpIndex:
      return P::LLRP;
    case IProtocolManager::SacnIndex:
      return P::SACN;
    case IProtocolManager::RdmnetIndex:
      return P::RDMNET;
    case IProtocolManager::TolvexIndex:
      return P::TOLVEX;
    case IProtocolManager::SignetIndex:
      return P::SIGNET;
    default:
      return P::ARTNET;
  }
}

bool UnifiedDeviceManager::addProtocolManager(IProtocolManager* manager) {
  if (manager == nullptr) return false;
  // Read before the lock: engines are never called under it.
  const UnifiedDevice::Protocol key = protocolForIndex(manager->protocolIndex());
  const std::string name = manager->name();
  std::lock_guard lock(mutex_);
  if (!protocolManagers_.add(key, manager)) {
    OVPLOG_WARNING << "Protocol manager table is full, " << name << " not registered";
    return false;
  }
  return true;
}

IProtocolManager* UnifiedDeviceManager::getProtocolManager(UnifiedDevice::Protocol protocol) {
  std::lock_guard lock(mutex_);
  IProtocolManager** found = protocolManagers_.findValue(protocol);
  return found != nullptr ? *found : nullptr;
}

std::vector<IProtocolManager*> UnifiedDeviceManager::protocolManagersLocked() const {
  std::vector<IProtocolManager*> managers;
  managers.reserve(protocolManagers_.size());
  for (const auto& entry : protocolManagers_) managers.push_back(entry.second);
  return managers;
}

bool UnifiedDeviceManager::makeRoomWhenFull() {
  std::lock_guard lock(mutex_);
  if (devices_.size() < kUnifiedDeviceCapacity) return false;
  UnifiedDevice* oldest = nullptr;
  int64_t oldestSeen = 0;
  for (UnifiedDevice& stored : devices_) {
    if (!stored.getChildren().empty()) continue;
    bool silent = true;
    int64_t lastSeen = 0;
    for (const auto& [protocol, info] : stored.getDeviceInfos()) {
      if (info == nullptr) continue;
      if (info->state != util::DeviceInfoBase::Silent) {
        silent = false;
        break;
      }
      lastSeen = std::max(lastSeen, info->lastSeen);
    }
    if (!silent) continue;
    if (oldest == nullptr || lastSeen < oldestSeen) {
      oldest = &stored;
      oldestSeen = lastSeen;
    }
  }
  if (oldest == nullptr) return false;
  if (const auto heldBack = roomMade_.admit()) {
    OVPLOG_INFO << "Unified device table full: device " << oldest->getId()
                << ", silent longest, removed to make room" << suppressedNote(*heldBack);
  }
  return removeDevice(nullptr, oldest);
}

void UnifiedDeviceManager::checkDevicesForTimeouts(int64_t now) {
  // Engines take their own locks and then ours: they are called without it.
  std::vector<IProtocolManager*> managers = withLock([&] { return protocolManagersLocked(); });
  for (IProtocolManager* manager : managers) manager->removeTimeoutedDevices(now);
}

void UnifiedDeviceManager::clear() {
  std::vector<IProtocolManager*> managers;
  {
    std::lock_guard lock(mutex_);
    devices_.clear();
    uuidIndex_.clear();
    rdmUidIndex_.clear();
    ipIndex_.clear();
    cidIndex_.clear();
    root_.clearPorts();
    managers = protocolManagersLocked();
  }
  for (IProtocolManager* manager : managers) manager->clearDevices();
}

// ---------------------------------------------------------------------------------------
// Status output. A device reached through several ports counts, and is printed, under each;
// the walks skip only a device on their own path (`path`: the ancestors), so a cycle ends them.

size_t UnifiedDeviceManager::walkReachableDevicesByChildren(UnifiedDevice& device,
                                                            DeviceSet& path) {
  size_t reached = 0;
  // A copy: walking a child rebuilds that child's map, and a cycle may lead back here.
  const UnifiedDevice::ChildMap children = device.getChildren();
  for (const auto& entry : children) {
    ++reached;
    if (path.insert(entry.second).second) {
      reached += walkReachableDevicesByChildren(*entry.second, path);
      path.erase(entry.second);
    }
  }
  return reached;
}

size_t UnifiedDeviceManager::walkReachableDevicesByPorts(UnifiedDevice& device, DeviceSet& path) {
  size_t reached = 0;
  for (const auto& entry : device.ports_) {
    const UnifiedDeviceId& target = entry.second.getTarget();
    if (!target.hasUuid()) continue;
    UnifiedDevice* found = findByUuid(target.getUuid());
    if (found == nullptr) {
      OVPLOG_ERROR << "Could not find device for target " << target;
      continue;
    }
    ++reached;
    if (path.insert(found).second) {
      reached += walkReachableDevicesByPorts(*found, path);
      path.erase(found);
    }
  }
  return reached;
}

std::string UnifiedDeviceManager::deviceInventory() {
  static const std::vector<std::string> headings = {"Name", "IP", "UUID", "RDM UID", "Protocols"};
  std::vector<std::vector<std::string>> rows;
  for (const UnifiedDevice& device : devices_) {
    const UnifiedDeviceId& id = device.getId();
    rows.push_back({device.getDisplayName(),
                    id.hasIp() ? StringFunctions::ipv4ToString(id.getIp()) : "-",
                    id.hasUuid() ? shortUuidText(id.getUuid()) : "-",
                    id.hasRdmUid() ? StringFunctions::rdmUidToString(id.getRdmUid()) : "-",
                    device.getProtocolsString()});
  }
  std::vector<size_t> widths;
  for (const std::string& heading : headings) widths.push_back(heading.size());
  for (const auto& row : rows) {
    for (size_t column = 0; column < row.size(); ++column) {
      widths[column] = std::max(widths[column], row[column].size());
    }
  }

  auto appendRow = [&](std::string& out, const std::vector<std::string>& cells) {
    out += "\n  ";
    for (size_t column = 0; column < cells.size(); ++column) {
      if (column + 1 == cells.size()) {
        out += cells[column];
      } else {
        appendPadded(out, cells[column], widths[column]);
        out += "    ";
      }
    }
  };
  std::string text;
  appendRow(text, headings);
  std::vector<std::string> dashes;
  for (size_t width : widths) dashes.emplace_back(width, '-');
  appendRow(text, dashes);
  for (const auto& row : rows) appendRow(text, row);
  return text;
}

void UnifiedDeviceManager::appendPortTree(std::string& out, UnifiedDevice& device,
                                          const std::string& prefix, DeviceSet& path) {
  // Port number -> the devices its records lead to; a record without target UUID makes
  // the port appear even when it leads nowhere.
  std::map<uint16_t, std::vector<UnifiedDevice*>> groups;
  for (const auto& [number, info] : device.ports_) {
    const UnifiedDeviceId& target = info.getTarget();
    if (!target.hasUuid()) {
      groups[number];
    } else if (UnifiedDevice* found = findByUuid(target.getUuid())) {
      groups[number].push_back(found);
    }
  }

  auto appendDevice = [&](UnifiedDevice* target, const std::string& subtreePrefix) {
    out += deviceLabel(*target);
    if (path.insert(target).second) {
      appendPortTree(out, *target, subtreePrefix, path);
      path.erase(target);
    }
  };

  size_t index = 0;
  for (const auto& [number, targets] : groups) {
    const bool last = ++index == groups.size();
    const std::string connector = last ? "`-- " : "|-- ";
    const std::string childPrefix = prefix + (last ? "    " : "|   ");
    out += "\n" + prefix + connector + "Port " + std::to_string(number);
    if (targets.empty()) {
      out += " [Empty]";
    } else if (targets.size() == 1) {
      out += "  ";
      appendDevice(targets.front(), childPrefix);
    } else {
      for (size_t j = 0; j < targets.size(); ++j) {
        const bool lastTarget = j + 1 == targets.size();
        out += "\n" + childPrefix + (lastTarget ? "`-- " : "|-- ");
        appendDevice(targets[j], childPrefix + (lastTarget ? "    " : "|   "));
      }
    }
  }
}

void UnifiedDeviceManager::printStatus() {
  std::lock_guard lock(mutex_);
  UnifiedDevice* root = getRootDevice();

  DeviceSet childrenPath{root};
  const size_t reachableByChildren = walkReachableDevicesByChildren(*root, childrenPath);
  DeviceSet portsPath{root};
  const size_t reachableByPorts = walkReachableDevicesByPorts(*root, portsPath);

  OVLOG(1)
      .metadata("total", uint64_t(devices_.size()))
      .metadata("reachableByChildren", uint64_t(reachableByChildren))
      .metadata("reachableByPorts", uint64_t(reachableByPorts))
      .message("UnifiedDeviceManager status");

  OVPLOG_DEBUG << "Device inventory:" << deviceInventory();

  // Appended rather than "\n" + label: g++ 12 warns falsely (-Wrestrict) on that form.
  std::string topology = "\n";
  topology += deviceLabel(*root);
  DeviceSet treePath{root};
  appendPortTree(topology, *root, "", treePath);
  OVPLOG_DEBUG << "Port topology:" << topology;
}
