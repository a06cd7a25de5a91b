#include "UIDeviceRegistry.h"

#include <utility>

#include "OVLogging.h"
#include "ProtocolStatus.h"

namespace model = org::openapitools::server::model;

void applyDisconnectReset(UIDevice& row, DisconnectMode mode) {
  row.setConnectionStatus("disconnected");
  row.setIdentifying(false);
  row.lastArtNetState.reset();
  row.setLastSeen("");
  row.setLastPolled("");
  std::vector<model::ProtocolStatus> protocols = row.getProtocols();
  for (model::ProtocolStatus& status : protocols) {
    status.setConnectionState("disconnected");
    status.unsetLastSeenTimestamp();
  }
  row.setProtocols(std::move(protocols));
  row.unsetTolvexInfo();
  row.tolvexSummary = UIDevice::TolvexSummary();
  row.hasTolvexSummary = false;
  row.setIpConfig("");
  row.setIpAddress("");
  row.setSubnetMask("");
  row.unsetDefaultGateway();
  if (mode == DisconnectMode::ClearPorts) {
    row.discoveredPorts.clear();
    row.setPorts({});
  }
}

bool UIDeviceRegistry::hasDevice(const std::string& id) const { return devices_.contains(id); }

std::optional<std::shared_ptr<UIDevice>> UIDeviceRegistry::getDevice(const std::string& id) const {
  auto found = devices_.find(id);
  if (found == devices_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> UIDeviceRegistry::findDevice(const std::string& rdmUid) const {
  for (const auto& [id, row] : devices_) {
    if (row && row->getRdmUid() == rdmUid) return id;
  }
  return std::nullopt;
}

std::vector<std::shared_ptr<UIDevice>> UIDeviceRegistry::allDevices() const {
  std::vector<std::shared_ptr<UIDevice>> rows;
  rows.reserve(devices_.size());
  for (const auto& [id, row] : devices_) rows.push_back(row);
  return rows;
}

std::vector<UIDevice> UIDeviceRegistry::missingDevices() const {
  std::vector<UIDevice> rows;
  for (const auto& [id, row] : knownDevices_) {
    if (row && !devices_.contains(id)) rows.push_back(*row);
  }
  return rows;
}

uint64_t UIDeviceRegistry::deviceCount() const { return devices_.size(); }

void UIDeviceRegistry::addDevice(std::shared_ptr<UIDevice> device) {
  if (!device) {
    OVLOG(3).message("A null device row cannot be added to the network state");
    return;
  }
  const std::string id = device->getId();
  if (devices_.contains(id)) {
    OVLOG(3).deviceId(id).message("Device already exists in the network state");
    return;
  }
  if (knownDevices_.contains(id)) {
    OVLOG(1).deviceId(id).message("Device was previously discovered");
  } else {
    newDeviceIds_.push_back(id);
  }
  if (confirmedBeforeClear_.erase(id) != 0) device->confirmed = true;
  if (!knownDevices_.contains(id)) {
    // Forged sources can make rows by the thousand: those not confirmed log through a limiter.
    std::optional<uint64_t> heldBack = 0;
    if (!device->confirmed) heldBack = unconfirmedDiscoveries_.admit();
    if (heldBack) {
      OVLOG(2).deviceId(id).message("Discovered new device" + suppressedNote(*heldBack));
    }
  }
  devices_[id] = device;
  knownDevices_[id] = std::move(device);
  stamp(id);
  trimKnown();
}

void UIDeviceRegistry::removeDevice(const std::string& id) {
  auto found = devices_.find(id);
  if (found == devices_.end()) return;
  const bool confirmed = found->second == nullptr || found->second->confirmed;
  devices_.erase(found);
  if (confirmed) {
    stamp(id);
    return;
  }
  // Only one datagram's word: not worth remembering as missing.
  knownDevices_.erase(id);
  stamps_.erase(id);
}

void UIDeviceRegistry::stamp(const std::string& id) { stamps_[id] = ++lastStamp_; }

void UIDeviceRegistry::trimKnown() {
  while (knownDevices_.size() > kKnownCapacity) {
    auto oldest = stamps_.end();
    for (auto it = stamps_.begin(); it != stamps_.end(); ++it) {
      if (devices_.contains(it->first)) continue;
      if (oldest == stamps_.end() || it->second < oldest->second) oldest = it;
    }
    if (oldest == stamps_.end()) return;
    OVLOG(1).deviceId(oldest->first).message("Forgetting the device missing longest");
    knownDevices_.erase(oldest->first);
    stamps_.erase(oldest);
  }
}

void UIDeviceRegistry::markDisconnected(const std::string& id, DisconnectMode mode) {
  UIDevice* current = nullptr;
  if (auto found = devices_.find(id); found != devices_.end() && found->second) {
    current = found->second.get();
    applyDisconnectReset(*current, mode);
  }
  if (auto found = knownDevices_.find(id); found != knownDevices_.end() && found->second) {
    if (found->second.get() != current) applyDisconnectReset(*found->second, mode);
  }
}

void UIDeviceRegistry::clear() {
  // What was confirmed stays so, also when not found again before a second rediscovery; the
  // known view's rows come first, as they were seen last.
  std::unordered_set<std::string> confirmed;
  for (const auto& [id, row] : knownDevices_) {
    if (row && row->confirmed) confirmed.insert(id);
  }
  for (const std::string& id : confirmedBeforeClear_) {
    if (confirmed.size() >= kKnownCapacity) break;
    confirmed.insert(id);
  }
  confirmedBeforeClear_ = std::move(confirmed);
  devices_.clear();
  knownDevices_.clear();
  newDeviceIds_.clear();
  stamps_.clear();
}

void UIDeviceRegistry::clearChangedIds() { newDeviceIds_.clear(); }

bool UIDeviceRegistry::isUnknown(const std::string& id) const {
  return !knownDevices_.contains(id);
}

std::vector<std::string> UIDeviceRegistry::changedIds() const { return newDeviceIds_; }

bool UIDeviceRegistry::wasConfirmed(const std::string& id) const {
  if (confirmedBeforeClear_.contains(id)) return true;
  const auto known = knownDevices_.find(id);
  return known != knownDevices_.end() && known->second && known->second->confirmed;
}

void UIDeviceRegistry::seedKnownDevice(std::shared_ptr<UIDevice> device) {
  if (!device) return;
  const std::string id = device->getId();
  if (id.empty()) return;
  applyDisconnectReset(*device, DisconnectMode::KeepPorts);
  device->confirmed = true;  // it was stored
  knownDevices_[id] = std::move(device);
  stamp(id);
  trimKnown();
}
