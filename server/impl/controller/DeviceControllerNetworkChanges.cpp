// Following devices through address changes: a change the controller asked for waits until
// discovery shows the device at its new address, and the device then keeps its unified
// record (and API id) there; an ArtIpProg change deletes the device for rediscovery.

#include <vector>

#include "DeviceController.h"
#include "INetworkController.h"
#include "OVLogging.h"
#include "StringFunctions.h"
#include "TolvexDeviceInfo.h"
#include "TolvexManager.h"
#include "UnifiedDevice.h"
#include "UnifiedDeviceManager.h"

using org::openapitools::server::model::TolvexIpConfigUpdate;

namespace {

constexpr int32_t kInfo = 2;
constexpr int32_t kWarning = 3;

// Yields null both when the device has no TOLVEX info and when that info is of another type,
// because dynamic_cast passes a null pointer through. Callers therefore test the result before
// they use the record.
tolvex::TolvexDeviceInfo* tolvexRecord(UnifiedDevice& device) {
  return dynamic_cast<tolvex::TolvexDeviceInfo*>(
      device.getDeviceInfo(UnifiedDevice::Protocol::TOLVEX));
}

}  // namespace

// Stores what is needed to follow the address change up later, keyed by the text of the command
// result. A second registration under the same text replaces the first.
void DeviceController::registerPendingIpChange(const std::string& deviceId,
                                               const std::string& oldIp, const std::string& newIp,
                                               const std::string& mask, bool isTolvex, bool isDhcp,
                                               const CommandResult& result) {
  // A command that was not accepted changes no address, so it leaves no follow-up behind.
  if (!result) return;
  std::lock_guard lock(ipFollowUpMutex_);
  ipFollowUps_[commandResultText(result)] =
      PendingIpChange{deviceId, oldIp, newIp, mask, isTolvex, isDhcp};
}

void DeviceController::registerPendingTolvexIpChange(const std::string& deviceId,
                                                     const std::string& oldIp,
                                                     const TolvexIpConfigUpdate& update,
                                                     const CommandResult& result) {
  // An update that sets just the mask or the DHCP flag does not register anything, because the
  // follow-up needs a target address to look for. A mask left unset is passed on as an empty
  // string, which preserveTolvexDeviceOnIpChange reads as "leave the stored netmask alone".
  if (!update.ipAddressIsSet()) return;
  registerPendingIpChange(deviceId, oldIp, update.getIpAddress(),
                          update.subnetMaskIsSet() ? update.getSubnetMask() : std::string(), true,
                          update.isDhcpIsSet() && update.getIsDhcp(), result);
}

// Starts the wait that processPendingNetworkChanges later resolves or times out. Without a target
// address there is nothing to compare discovery against, so such a change is dropped here.
void DeviceController::trackPendingNetworkChangeConfirmation(const PendingIpChange& change) {
  if (change.newIp.empty()) return;
  {
    std::lock_guard lock(pendingNetworkMutex_);
    // There is one entry per device: operator[] creates it or reuses the one there, so a newer
    // change replaces an older one. The cast assigns the PendingIpChange part alone, and `since`
    // is then set anew so that the timeout counts from this change.
    PendingNetworkChange& entry = pendingNetworkChanges_[change.deviceId];
    static_cast<PendingIpChange&>(entry) = change;
    entry.since = clock_();
  }
  OVLOG(kInfo)
      .deviceId(change.deviceId)
      .metadata("newIp", change.newIp)
      .message("Tracking pending static IP change, awaiting rediscovery");
}

// Records a change whose new address is not known beforehand: newIp and mask stay empty, and
// processPendingNetworkChanges accepts whichever address differs from oldIp.
void DeviceController::trackPendingDhcpChange(const std::string& deviceId, const std::string& oldIp,
                                              bool isTolvex) {
  if (isTolvex) {
    // This can run inside the coordinator, where the tick lock may not be taken: the node's
    // record shows DHCP from the next tick on.
    post([this, deviceId, oldIp] {
      // The task runs later, so it holds copies of the strings and looks the device up again under
      // the tick lock. A device or record that has gone by then ends the task without effect.
      const std::optional<Uuid> uuid = StringFunctions::parseUuid(deviceId);
      if (!uuid) return;
      TickLock tickLock = networkManagers_.lockTick();
      UnifiedDevice* device = networkManagers_.unifiedDeviceManager().findByUuid(*uuid);
      tolvex::TolvexDeviceInfo* record = device != nullptr ? tolvexRecord(*device) : nullptr;
      if (record == nullptr) return;
      // An existing configuration keeps its address and mask and just changes its flag. A missing
      // one is created with the old address, since the new one is still unknown.
      if (record->ipConfig)
        record->ipConfig->dhcp = true;
      else
        record->ipConfig = tolvex::IpConfig{oldIp, "", "", true};
    });
  }
  {
    std::lock_guard lock(pendingNetworkMutex_);
    pendingNetworkChanges_[deviceId] =
        PendingNetworkChange{{deviceId, oldIp, "", "", isTolvex, true}, clock_()};
  }
  OVLOG(kInfo).deviceId(deviceId).metadata("oldIp", oldIp).message("Tracking pending DHCP change");
}

void DeviceController::trackPendingDhcpChangeForDevice(const ResolvedDevice& device) {
  const IpFacts facts = ipFacts(device);
  if (facts.deviceId.empty()) return;
  trackPendingDhcpChange(facts.deviceId, facts.address, facts.isTolvex);
}

// Tells onTolvexIpChangeApplied whether the polling path already owns this device's move. An entry
// past its timeout still counts until processPendingNetworkChanges removes it.
bool DeviceController::hasPendingNetworkChange(const std::string& deviceId) {
  std::lock_guard lock(pendingNetworkMutex_);
  return pendingNetworkChanges_.count(deviceId) != 0;
}

// Hands out a copy, so the caller can read it after the lock is released, even if the entry is
// erased meanwhile.
std::optional<DeviceController::PendingNetworkChange> DeviceController::pendingNetworkChange(
    const std::string& deviceId) {
  std::lock_guard lock(pendingNetworkMutex_);
  auto found = pendingNetworkChanges_.find(deviceId);
  if (found == pendingNetworkChanges_.end()) return std::nullopt;
  return found->second;
}

void DeviceController::onPresetConnectionLost(const std::string& deviceId,
                                              const std::string& nodeIp) {
  OVLOG(kInfo).deviceId(deviceId).deviceIp(nodeIp).message(
      "Preset load caused connection loss, tracking pending IP change via rediscovery");
  std::lock_guard lock(pendingNetworkMutex_);
  // The entry is marked as a TOLVEX DHCP change because the preset's address is not known here, so
  // the device resolves at an address other than nodeIp. If it comes back at nodeIp, the entry
  // stays until it times out.
  pendingNetworkChanges_[deviceId] =
      PendingNetworkChange{{deviceId, nodeIp, "", "", true, true}, clock_()};
}

// Works in two phases: under the tick lock and the pending lock it picks out the entries that
// timed out or were found, then it moves the found devices with the pending lock released. An
// entry leaves the map before its device is moved, so a later pass does not handle it twice.
void DeviceController::processPendingNetworkChanges() {
  struct Resolved {
    PendingNetworkChange change;
    std::string found;
  };
  std::vector<Resolved> resolved;
  {
    // Most ticks have nothing to look at: no tick lock for them.
    std::lock_guard lock(pendingNetworkMutex_);
    if (pendingNetworkChanges_.empty()) return;
  }
  {
    // The tick lock first, as everywhere: the unified devices are read under it.
    TickLock tickLock = networkManagers_.lockTick();
    std::lock_guard lock(pendingNetworkMutex_);
    const int64_t now = clock_();
    for (auto it = pendingNetworkChanges_.begin(); it != pendingNetworkChanges_.end();) {
      const PendingNetworkChange& change = it->second;
      // The timeout is tested before the address, so an entry that is too old is dropped even if
      // the device has just appeared. An age exactly equal to the limit still waits.
      if (now - change.since > kPendingNetworkChangeNs) {
        OVLOG(kWarning)
            .deviceId(change.deviceId)
            .metadata("type", change.isDhcp ? "DHCP" : "static IP")
            .message("Pending network change timed out");
        it = pendingNetworkChanges_.erase(it);
        continue;
      }
      const std::optional<Uuid> uuid = StringFunctions::parseUuid(change.deviceId);
      // An id that does not parse can never match a device, so the entry is removed at once rather
      // than kept until the timeout.
      if (!uuid) {
        it = pendingNetworkChanges_.erase(it);
        continue;
      }
      UnifiedDevice* device = networkManagers_.unifiedDeviceManager().findByUuid(*uuid);
      const IPv4 address = device != nullptr ? device->getId().getIp() : IPv4();
      // The device is unknown or has no address at the moment; the entry stays for a later pass.
      if (address.isEmpty()) {
        ++it;
        continue;
      }
      const std::string text = StringFunctions::ipv4ToString(address);
      if (change.isDhcp ? text != change.oldIp : text == change.newIp) {
        // `change` refers into the map entry, so it has to be copied into `resolved` before the
        // erase below destroys it.
        resolved.push_back({change, text});
        it = pendingNetworkChanges_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Resolved& entry : resolved) {
    const PendingNetworkChange& change = entry.change;
    OVLOG(kInfo)
        .deviceId(change.deviceId)
        .metadata("type", change.isDhcp ? "DHCP" : "static")
        .metadata("oldIp", change.oldIp)
        .metadata("newIp", entry.found)
        .message("IP change resolved");
    // The tick lock is taken anew for each entry, so other work can get in between two devices,
    // while one device's whole move stays under a single hold.
    TickLock tickLock = networkManagers_.lockTick();
    // Without an old address there is no TOLVEX state to carry over, so such an entry takes the
    // plain path that moves just the unified record.
    if (!change.isTolvex || change.oldIp.empty()) {
      preserveDeviceOnIpChange(change.deviceId, entry.found);
      continue;
    }
    networkManagers_.tolvexManager().registerIpChange(change.oldIp, entry.found);
    // For a static change the DHCP flag is set to false and the requested mask is applied. For
    // DHCP the flag becomes true and nullopt leaves the stored netmask as it was.
    preserveTolvexDeviceOnIpChange(
        change.deviceId, entry.found, change.isDhcp,
        change.isDhcp ? std::nullopt : std::optional<std::string>(change.subnetMask));
    readdTolvexDeviceAtNewIp(entry.found);
  }
}

// Moves the unified device to newIp without replacing it, which is how its id survives. Nothing
// happens if the device is gone, the address is unusable or the device is already there; the last
// is the usual case after polling, where newIp was read from the device itself.
void DeviceController::preserveDeviceOnIpChange(const std::string& deviceId,
                                                const std::string& newIp) {
  const std::optional<Uuid> uuid = StringFunctions::parseUuid(deviceId);
  if (!uuid) return;
  UnifiedDeviceManager& devices = networkManagers_.unifiedDeviceManager();
  auto lock = devices.lock();
  UnifiedDevice* device = devices.findByUuid(*uuid);
  if (device == nullptr) return;
  const std::optional<IPv4> address = StringFunctions::tryParseIpv4(newIp);
  if (!address || address->isEmpty()) {
    OVLOG(kWarning)
        .deviceId(deviceId)
        .metadata("newIp", newIp)
        .message("IP change ignored: invalid target IP");
    return;
  }
  // The old address is copied before setIp overwrites it, because setDeviceIp needs both the old
  // and the new one.
  const IPv4 old = device->getId().getIp();
  if (old == *address) return;
  device->setIp(*address);
  devices.setDeviceIp(device, old, *address);
  OVLOG(kInfo)
      .deviceId(deviceId)
      .metadata("oldIp", StringFunctions::ipv4ToString(old))
      .metadata("newIp", newIp)
      .message("Preserved device during IP change");
}

// Updates the TOLVEX record, moves the manager's entry from the old address to the new one, and
// finally lets preserveDeviceOnIpChange move the unified device. For `dhcp` and `mask`, nullopt
// means not known, and the stored value is kept.
void DeviceController::preserveTolvexDeviceOnIpChange(const std::string& deviceId,
                                                      const std::string& newIp,
                                                      std::optional<bool> dhcp,
                                                      std::optional<std::string> mask) {
  const std::optional<Uuid> uuid = StringFunctions::parseUuid(deviceId);
  if (!uuid) return;
  UnifiedDeviceManager& devices = networkManagers_.unifiedDeviceManager();
  tolvex::TolvexManager& tolvex = networkManagers_.tolvexManager();
  {
    // The manager's order: its own lock, then the unified devices' (its erasing callback).
    auto tolvexLock = tolvex.lock();
    auto lock = devices.lock();
    UnifiedDevice* device = devices.findByUuid(*uuid);
    if (device == nullptr) return;
    if (tolvex::TolvexDeviceInfo* record = tolvexRecord(*device)) {
      record->ipv4 = StringFunctions::tryParseIpv4(newIp).value_or(IPv4()).value();
      // What was known about the connection applied to the old address, so the state starts over
      // as Unknown.
      record->connectionState = tolvex::TolvexConnectionState::Unknown;
      const bool withMask = mask && !mask->empty();
      if (record->ipConfig) {
        record->ipConfig->ipAddress = newIp;
        if (dhcp) record->ipConfig->dhcp = *dhcp;
        if (withMask) record->ipConfig->netmask = *mask;
      } else if (dhcp || withMask) {
        record->ipConfig = tolvex::IpConfig{newIp, withMask ? *mask : "", "", dhcp.value_or(false)};
      }
    }
    // The manager entry is looked up by the address the device holds now, not by one from the
    // caller. That is why this must run before preserveDeviceOnIpChange changes it; equal
    // addresses need no move.
    const IPv4 current = device->getId().getIp();
    const std::string oldIp = current.isEmpty() ? "" : StringFunctions::ipv4ToString(current);
    if (!oldIp.empty() && oldIp != newIp) {
      if (tolvex.moveDeviceToIp(oldIp, newIp)) {
        OVLOG(kInfo)
            .deviceId(deviceId)
            .metadata("oldIp", oldIp)
            .metadata("newIp", newIp)
            .message("Preserved TOLVEX manager state during IP change");
      } else {
        OVLOG(kWarning)
            .deviceId(deviceId)
            .metadata("oldIp", oldIp)
            .metadata("newIp", newIp)
            .message("Failed to move TOLVEX device, removing old entry");
        // If the move fails, the record is detached from the unified device before the manager
        // drops the entry, so that the device does not keep pointing at it.
        // readdTolvexDeviceAtNewIp, which the callers run next, can then register the new address.
        if (tolvex::TolvexDeviceInfo* record = tolvexRecord(*device))
          devices.detachDeviceInfo(record);
        tolvex.removeDevice(oldIp);
      }
    }
  }
  // Called after the scope above has released both locks. It looks the device up again under its
  // own lock, so a device removed in between is simply skipped.
  preserveDeviceOnIpChange(deviceId, newIp);
}

// Makes sure the manager has an entry at newIp and restarts its refresh. After a successful move
// the entry is already there; otherwise one is added, and both ways then go through the same reset
// followed by a hold.
void DeviceController::readdTolvexDeviceAtNewIp(const std::string& newIp) {
  if (newIp.empty() || !networkManagers_.isTolvexEnabled()) return;
  tolvex::TolvexManager& tolvex = networkManagers_.tolvexManager();
  if (tolvex.hasDevice(newIp)) {
    tolvex.resetRefreshState(newIp);
    tolvex.holdRefresh(newIp, kFreshPollHoldMs);
    OVLOG(kInfo).deviceIp(newIp).message("Forcing fresh Tolvex poll after IP change");
    return;
  }
  if (tolvex.addDevice(newIp, 80, "") == nullptr) return;
  tolvex.resetRefreshState(newIp);
  tolvex.holdRefresh(newIp, kFreshPollHoldMs);
  OVLOG(kInfo).deviceIp(newIp).message("Pre-registered Tolvex device at new IP");
}

// Removes the device from the unified devices, the TOLVEX manager and the controller's own list.
// The two controller calls are made outside the locks, and the order within them is tick lock,
// manager lock, unified devices' lock.
void DeviceController::deleteDeviceOnIpChange(const std::string& deviceId) {
  networkController_.setConnectionStatus(deviceId, DisconnectMode::ClearPorts);
  const std::optional<Uuid> uuid = StringFunctions::parseUuid(deviceId);
  if (!uuid) return;
  {
    TickLock tickLock = networkManagers_.lockTick();
    UnifiedDeviceManager& devices = networkManagers_.unifiedDeviceManager();
    tolvex::TolvexManager& tolvex = networkManagers_.tolvexManager();
    auto tolvexLock = tolvex.lock();
    auto lock = devices.lock();
    if (UnifiedDevice* device = devices.findByUuid(*uuid)) {
      // The children are collected first, because removing them while walking getChildren() would
      // change the container under the loop. They go before the parent, which removeDevice still
      // needs as its argument.
      std::vector<UnifiedDevice*> children;
      for (const auto& [port, child] : device->getChildren())
        if (child != nullptr) children.push_back(child);
      for (UnifiedDevice* child : children) {
        OVLOG(kInfo)
            .deviceId(deviceId)
            .metadata("childId", child->getId().getUuidString())
            .message("Removing RDM child device during IP change");
        devices.removeDevice(device, child);
      }
      if (tolvex::TolvexDeviceInfo* record = tolvexRecord(*device)) {
        // Detaching comes before the manager's removal, so the unified device holds no pointer to
        // a record that is going away. The address must also be read here, while the device still
        // exists.
        devices.detachDeviceInfo(record);
        const IPv4 address = device->getId().getIp();
        if (!address.isEmpty()) tolvex.removeDevice(StringFunctions::ipv4ToString(address));
      }
      devices.removeDevice(nullptr, device);
    }
  }
  networkController_.removeDevice(deviceId);
  OVLOG(kInfo).deviceId(deviceId).message("Deleted device after IP change (will be rediscovered)");
}

void DeviceController::onDeviceIpMatchedByMac(const std::string& deviceId, const std::string& oldIp,
                                              const std::string& newIp) {
  OVLOG(kInfo)
      .deviceId(deviceId)
      .metadata("oldIp", oldIp)
      .metadata("newIp", newIp)
      .message("Device IP changed (detected via MAC match)");
  // A match by MAC tells nothing about DHCP or the netmask, so both are passed as nullopt and the
  // stored values stay.
  preserveTolvexDeviceOnIpChange(deviceId, newIp, std::nullopt, std::nullopt);
  readdTolvexDeviceAtNewIp(newIp);
  // An upload waiting for this node now gives it a short window at the new address.
  markUploadReappeared(deviceId);
}

void DeviceController::onLlrpProbeIpChange(const std::string& deviceId, const std::string& oldIp,
                                           const std::string& newIp) {
  OVPLOG_INFO << "Device " << deviceId << " IP changed from " << oldIp << " to " << newIp
              << " (detected via LLRP probe)";
  TickLock tickLock = networkManagers_.lockTick();
  preserveTolvexDeviceOnIpChange(deviceId, newIp, std::nullopt, std::nullopt);
  readdTolvexDeviceAtNewIp(newIp);
}

void DeviceController::onTolvexIpChangeApplied(const std::string& deviceId,
                                               const std::string& oldIp, const std::string& newIp) {
  // The polling path will do this move once discovery confirms the address; moving now as well
  // would handle the same change twice. The check gives up the pending lock before the tick lock
  // is taken, which keeps the order that processPendingNetworkChanges uses.
  if (hasPendingNetworkChange(deviceId)) {
    OVLOG(kInfo).deviceId(deviceId).message(
        "Skipping immediate IP migration: network change confirmation in progress, will resolve "
        "via polling");
    return;
  }
  TickLock tickLock = networkManagers_.lockTick();
  networkManagers_.tolvexManager().registerIpChange(oldIp, newIp);
  preserveTolvexDeviceOnIpChange(deviceId, newIp, std::nullopt, std::nullopt);
  readdTolvexDeviceAtNewIp(newIp);
}
