#include "DevicePortResolver.h"

#include <map>
#include <set>

#include "ArtNetDeviceInfo.h"
#include "ArtNetNodeFields.h"
#include "OVLogging.h"
#include "RdmChainResolver.h"
#include "StringFunctions.h"
#include "UnifiedDeviceManager.h"

namespace {

using Port = DevicePortResolver::Port;

// Count changes, else the positions whose targets differ; other fields are not compared.
void logPortChanges(const std::vector<Port>& before, const std::vector<Port>& after,
                    const std::string* deviceId) {
  const bool device = deviceId != nullptr;
  if (before.size() != after.size()) {
    auto record = OVLOG(2);
    if (device) record.deviceId(*deviceId);
    record.metadata("from", static_cast<unsigned long>(before.size()))
        .metadata("to", static_cast<unsigned long>(after.size()))
        .message(device ? "Device port count changed" : "Controller port count changed");
    return;
  }
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i].getTarget() == after[i].getTarget()) continue;
    auto record = OVLOG(2);
    if (device) record.deviceId(*deviceId);
    record.metadata("port", static_cast<unsigned long>(i))
        .metadata("from", before[i].getTarget())
        .metadata("to", after[i].getTarget())
        .message(device ? "Device port target changed" : "Controller port target changed");
  }
}

}  // namespace

DevicePortResolver::DevicePortResolver(INetworkManagers& networkManagers, IDeviceRegistry& registry,
                                       IRdmChainResolver& chainResolver)
    : networkManagers_(networkManagers), registry_(registry), chainResolver_(chainResolver) {}

std::vector<DevicePortResolver::IndexedDevice> DevicePortResolver::indexedDevices() {
  std::vector<IndexedDevice> devices;
  // The Art-Net record is the engine's: read it between ticks.
  const TickLock tick = networkManagers_.lockTick();
  UnifiedDeviceManager& unified = networkManagers_.unifiedDeviceManager();
  unified.withLock([&] {
    for (const auto& [ip, device] : unified.devicesByIp()) {
      if (device == nullptr) continue;
      const auto node = artNetNodeFields(device->getDeviceInfo(UnifiedDevice::Protocol::ARTNET));
      devices.push_back({device->getId().getUuidString(),
                         node.has_value() && node->style == artnet::STYLE_CONTROLLER});
    }
  });
  return devices;
}

void DevicePortResolver::updateControllerPorts(std::shared_ptr<UIDevice> controllerRow) {
  if (!controllerRow) {
    OVLOG(3).message("Controller not present, cannot update ports");
    return;
  }
  const std::vector<Port> previous = controllerRow->getPorts();
  std::vector<IndexedDevice> devices = indexedDevices();
  std::erase_if(devices, [](const IndexedDevice& d) { return d.artNetController; });
  std::vector<Port> ports;
  ports.reserve(devices.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    Port port;
    port.setIndex(int32_t(i));
    port.setTotal(int32_t(devices.size()));
    port.setIsOutput(true);
    port.setUniverse(-1);
    port.setTarget(devices[i].id);
    ports.push_back(std::move(port));
  }
  logPortChanges(previous, ports, nullptr);
  controllerRow->setPorts(std::move(ports));
}

void DevicePortResolver::updateDevicesPorts() {
  for (const IndexedDevice& device : indexedDevices()) updateSingleDevicePorts(device.id);
}

void DevicePortResolver::updateSingleDevicePorts(const std::string& deviceId) {
  const auto found = registry_.getDevice(deviceId);
  if (!found || !*found) return;
  UIDevice& record = **found;
  const std::vector<Port> previous = record.getPorts();
  const std::vector<Port> raw = record.discoveredPorts;
  std::vector<Port> ports = buildDevicePorts(deviceId, record, raw);
  const std::string rowId = record.getId();
  logPortChanges(previous, ports, &rowId);
  record.setPorts(std::move(ports));
}

std::vector<Port> DevicePortResolver::buildDevicePorts(const std::string& deviceId,
                                                       const UIDevice& record,
                                                       const std::vector<Port>& rawPorts) {
  std::map<int32_t, std::vector<Port>> groups;
  for (const Port& raw : rawPorts) groups[raw.getIndex()].push_back(raw);
  std::vector<Port> ports;
  ports.reserve(groups.size());
  int32_t position = 0;
  for (const auto& [rawIndex, group] : groups) {
    ports.push_back(
        buildPort(deviceId, record, rawIndex, group, position++, int32_t(groups.size())));
  }
  return ports;
}

Port DevicePortResolver::buildPort(const std::string& deviceId, const UIDevice& record,
                                   int32_t rawIndex, const std::vector<Port>& group,
                                   int32_t position, int32_t total) {
  Port port;
  port.setIndex(position);
  port.setTotal(total);
  port.setIsOutput(true);
  std::string protocol = "Unknown";
  for (const Port& raw : group) {
    if (!raw.getProtocol().empty() && raw.getProtocol() != "Unknown") {
      protocol = raw.getProtocol();
      break;
    }
  }
  port.setProtocol(protocol);
  if (std::string name = reconcilePortName(deviceId, rawIndex, group); !name.empty()) {
    port.setPortName(std::move(name));
  }
  int32_t universe = -1;
  for (const Port& raw : group) {
    if (raw.portNameIsSet() && !raw.getPortName().empty() && raw.getUniverse() >= 0) {
      universe = raw.getUniverse();
      break;
    }
  }
  port.setUniverse(universe);

  std::vector<RdmUid> uids;
  for (const Port& raw : group) {
    if (raw.getTarget().empty()) continue;
    const auto target = registry_.getDevice(raw.getTarget());
    if (!target || !*target) continue;
    RdmUid uid;
    const std::string& text = (*target)->getRdmUid();
    if (!text.empty() && RdmChainResolver::tryParseRdmUid(text, uid)) uids.push_back(uid);
  }
  // A row without a dotted address (cleared by a disconnect) gets no chain target.
  const std::optional<IPv4> ip = StringFunctions::tryParseIpv4(record.getIpAddress());
  if (ip) {
    if (auto first = chainResolver_.buildChain(uids, ip->value(), uint16_t(position), universe)) {
      port.setTarget(std::move(*first));
    }
  }
  return port;
}

std::string DevicePortResolver::reconcilePortName(const std::string& deviceId, int32_t rawIndex,
                                                  const std::vector<Port>& group) {
  std::string result;
  std::set<std::string> names;
  for (const Port& raw : group) {
    if (!raw.portNameIsSet() || raw.getPortName().empty()) continue;
    if (result.empty()) result = raw.getPortName();
    names.insert(raw.getPortName());
  }
  if (names.size() >= 2) {
    OVLOG(3)
        .deviceId(deviceId)
        .metadata("port", rawIndex)
        .metadata("names", StringFunctions::joinStrings({names.begin(), names.end()}, ", "))
        .message("Port has conflicting names");
  }
  return result;
}
