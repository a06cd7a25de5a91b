#include "DevicePortResolver.h"

#include <algorithm>
#include <map>
#include <set>

#include "ArtNetDeviceInfo.h"
#include "ArtNetNodeFields.h"
#include "OVLogging.h"
#include "RdmUidText.h"
#include "StringFunctions.h"
#include "UnifiedDeviceManager.h"

namespace {

constexpr const char* kUnknownProtocol = "Unknown";

// Logs what changed between the previous and the new list: only the count when it changed,
// else each position whose target changed. `deviceId` empty: the controller row.
// With a limiter (a row that may be forged), each record goes through it.
void logPortChanges(const std::vector<UIDevice::Port>& previous,
                    const std::vector<UIDevice::Port>& next, const std::string& deviceId,
                    const char* countText, const char* targetText,
                    LogRateLimiter* limiter = nullptr) {
  const auto admit = [limiter] { return limiter ? limiter->admit() : std::optional<uint64_t>(0); };
  if (previous.size() != next.size()) {
    const auto heldBack = admit();
    if (!heldBack) return;
    auto record = OVLOG(2);
    if (!deviceId.empty()) record.deviceId(deviceId);
    record.metadata("from", previous.size())
        .metadata("to", next.size())
        .message(countText + suppressedNote(*heldBack));
    return;
  }
  for (size_t i = 0; i < next.size(); ++i) {
    if (previous[i].getTarget() == next[i].getTarget()) continue;
    const auto heldBack = admit();
    if (!heldBack) continue;
    auto record = OVLOG(2);
    if (!deviceId.empty()) record.deviceId(deviceId);
    record.metadata("port", i)
        .metadata("from", previous[i].getTarget())
        .metadata("to", next[i].getTarget())
        .message(targetText + suppressedNote(*heldBack));
  }
}

}  // namespace

DevicePortResolver::DevicePortResolver(INetworkManagers& networkManagers, IDeviceRegistry& registry,
                                       IRdmChainResolver& chainResolver)
    : networkManagers_(networkManagers), registry_(registry), chainResolver_(chainResolver) {}

std::vector<DevicePortResolver::IndexedDevice> DevicePortResolver::indexedDevices(
    bool withArtNetStyle) {
  // The Art-Net record belongs to the engine's table, which its receive handlers change: read
  // it under the tick lock, which holds them off.
  TickLock tick;
  if (withArtNetStyle) tick = networkManagers_.lockTick();
  UnifiedDeviceManager& manager = networkManagers_.unifiedDeviceManager();
  return manager.withLock([&] {
    std::vector<IndexedDevice> devices;
    const UnifiedDeviceManager::IpIndex index = manager.devicesByIp();
    devices.reserve(index.size());
    for (const auto& [ip, device] : index) {
      if (device == nullptr) continue;
      IndexedDevice entry{device->getId().getUuidString()};
      if (withArtNetStyle) {
        const auto node = artNetNodeFields(device->getDeviceInfo(UnifiedDevice::Protocol::ARTNET));
        entry.artNetController = node && node->style == artnet::STYLE_CONTROLLER;
      }
      devices.push_back(std::move(entry));
    }
    return devices;
  });
}

void DevicePortResolver::updateControllerPorts(std::shared_ptr<UIDevice> controllerRow) {
  if (!controllerRow) {
    OVLOG(3).message("Controller not present, cannot update ports");
    return;
  }
  const std::vector<Port> previous = controllerRow->getPorts();
  controllerRow->setPorts({});

  const std::vector<IndexedDevice> devices = indexedDevices(true);
  const auto total = static_cast<int32_t>(
      std::count_if(devices.begin(), devices.end(),
                    [](const IndexedDevice& device) { return !device.artNetController; }));
  std::vector<Port> ports;
  ports.reserve(static_cast<size_t>(total));
  for (const IndexedDevice& device : devices) {
    if (device.artNetController) continue;
    Port port;
    port.setIndex(static_cast<int32_t>(ports.size()));
    port.setTotal(total);
    port.setIsOutput(true);
    port.setUniverse(-1);
    port.setTarget(device.id);
    ports.push_back(std::move(port));
  }
  logPortChanges(previous, ports, "", "Controller port count changed",
                 "Controller port target changed");
  controllerRow->setPorts(std::move(ports));
}

void DevicePortResolver::updateDevicesPorts() {
  for (const IndexedDevice& device : indexedDevices(false)) updateSingleDevicePorts(device.id);
}

void DevicePortResolver::updateSingleDevicePorts(const std::string& id) {
  std::optional<std::shared_ptr<UIDevice>> found = registry_.getDevice(id);
  if (!found || !*found) return;
  UIDevice& record = **found;
  const std::vector<Port> previous = record.getPorts();
  std::vector<Port> ports = buildDevicePorts(id, record, record.discoveredPorts);
  logPortChanges(previous, ports, record.getId(), "Device port count changed",
                 "Device port target changed", record.confirmed ? nullptr : &unconfirmedPorts_);
  record.setPorts(std::move(ports));
}

std::vector<DevicePortResolver::Port> DevicePortResolver::buildDevicePorts(
    const std::string& id, const UIDevice& record, const std::vector<Port>& rawPorts) {
  std::map<int32_t, std::vector<const Port*>> groups;
  for (const Port& raw : rawPorts) groups[raw.getIndex()].push_back(&raw);

  std::vector<Port> ports;
  ports.reserve(groups.size());
  const auto total = static_cast<int32_t>(groups.size());
  for (const auto& [rawIndex, group] : groups) {
    ports.push_back(
        buildPort(id, record, rawIndex, group, static_cast<int32_t>(ports.size()), total));
  }
  return ports;
}

DevicePortResolver::Port DevicePortResolver::buildPort(const std::string& id,
                                                       const UIDevice& record, int32_t rawIndex,
                                                       const std::vector<const Port*>& group,
                                                       int32_t position, int32_t total) {
  Port port;
  port.setIndex(position);
  port.setTotal(total);
  port.setIsOutput(true);

  port.setProtocol(kUnknownProtocol);
  for (const Port* raw : group) {
    if (!raw->getProtocol().empty() && raw->getProtocol() != kUnknownProtocol) {
      port.setProtocol(raw->getProtocol());
      break;
    }
  }

  std::string name = reconcilePortName(id, rawIndex, group);
  if (!name.empty()) port.setPortName(std::move(name));

  int32_t universe = -1;
  for (const Port* raw : group) {
    if (raw->portNameIsSet() && !raw->getPortName().empty() && raw->getUniverse() >= 0) {
      universe = raw->getUniverse();
      break;
    }
  }
  port.setUniverse(universe);

  std::vector<RdmUid> uids;
  for (const Port* raw : group) {
    if (raw->getTarget().empty()) continue;
    std::optional<std::shared_ptr<UIDevice>> target = registry_.getDevice(raw->getTarget());
    if (!target || !*target) continue;
    if (std::optional<RdmUid> uid = parseRdmUidText((*target)->getRdmUid())) uids.push_back(*uid);
  }
  // A row reset after a disconnect has no address, so no chain can be keyed to it.
  if (std::optional<IPv4> nodeIp = StringFunctions::tryParseIpv4(record.getIpAddress())) {
    if (std::optional<std::string> first =
            chainResolver_.buildChain(uids, *nodeIp, static_cast<uint16_t>(position), universe)) {
      port.setTarget(std::move(*first));
    }
  }
  return port;
}

std::string DevicePortResolver::reconcilePortName(const std::string& id, int32_t rawIndex,
                                                  const std::vector<const Port*>& group) {
  std::string result;
  std::set<std::string> names;
  for (const Port* raw : group) {
    if (!raw->portNameIsSet() || raw->getPortName().empty()) continue;
    if (result.empty()) result = raw->getPortName();
    names.insert(raw->getPortName());
  }
  if (names.size() >= 2) {
    OVLOG(3)
        .deviceId(id)
        .metadata("port", rawIndex)
        .metadata("names", StringFunctions::joinStrings(
                               std::vector<std::string>(names.begin(), names.end()), ", "))
        .message("Port has conflicting names");
  }
  return result;
}
