#include "UINetworkUpdater.h"

#include <algorithm>
#include <array>

#include "ArtNetPacketImages.h"
#include "DeviceChanges.h"
#include "IArtNetPacketSender.h"
#include "OVLogging.h"
#include "OVNetworkLinkInterface.h"
#include "OVNetworkLinkManagerInterface.h"
#include "StringFunctions.h"
#include "TolvexManager.h"
#include "UIDeviceJson.h"
#include "UnifiedDevice.h"
#include "UnifiedDeviceManager.h"

namespace {

using Protocol = UnifiedDevice::Protocol;

bool lists(const ExtractedDevice& record, Protocol protocol) {
  return std::find(record.protocols.begin(), record.protocols.end(), protocol) !=
         record.protocols.end();
}

struct DiscoveryLine {
  Protocol protocol;
  const char* event;
  const char* message;
};

constexpr std::array<DiscoveryLine, 5> kDiscoveryLines = {{
    {Protocol::ARTNET, "protocol.artnet.device_found", "Art-Net device discovered"},
    {Protocol::RDM, "protocol.rdm.device_found", "RDM device discovered"},
    {Protocol::SACN, "protocol.sacn.device_found", "sACN device discovered"},
    {Protocol::LLRP, "protocol.llrp.device_found", "LLRP device discovered"},
    {Protocol::TOLVEX, "protocol.tolvex.device_found", "Tolvex device discovered"},
}};

bool contains(const std::string& text, const char* needle) {
  return text.find(needle) != std::string::npos;
}

}  // namespace

UINetworkUpdater::UINetworkUpdater(INetworkManagers& networkManagers, IDeviceRegistry& registry,
                                   IDeviceActivityLogger& activityLogger,
                                   std::string controllerDeviceId,
                                   std::shared_ptr<StableIdMap> stableIdMap,
                                   CanonicalIdResolver resolver, UIDeviceFactory::Services services,
                                   Clock clock)
    : networkManagers_(networkManagers),
      registry_(registry),
      activityLogger_(activityLogger),
      controllerDeviceId_(std::move(controllerDeviceId)),
      stableIdMap_(stableIdMap ? std::move(stableIdMap) : std::make_shared<StableIdMap>()),
      canonicalIdResolver_(std::move(resolver)),
      services_(std::move(services)),
      clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  for (const UIDevice& missing : registry_.missingDevices()) {
    if (auto key = stableDeviceKey(missing)) {
      stableIdMap_->try_emplace(StringFunctions::toLower(*key), missing.getId());
    }
  }
}

void UINetworkUpdater::update() {
  lastUpdateStart_ = clock_();
  Extracted extracted;
  std::unordered_set<std::string> visited;
  std::vector<std::string> orphans;
  const bool partial = extractUnifiedDevices(extracted, visited, orphans);
  applyExtractedDevices(extracted);
  if (!partial) {
    removeStaleDevices(visited);
    removeOrphanedRdmDevices(orphans);
    std::map<std::string, size_t> found;
    for (const auto& [id, record] : extracted) {
      if (record.link != nullptr) ++found[record.link->getName()];
    }
    std::lock_guard guard(devicesFoundMutex_);
    devicesFoundByLink_ = std::move(found);
  }
  lastUpdateEnd_ = clock_();
}

std::map<std::string, size_t> UINetworkUpdater::devicesFoundByLink() const {
  std::lock_guard guard(devicesFoundMutex_);
  return devicesFoundByLink_;
}

bool UINetworkUpdater::extractUnifiedDevices(Extracted& extracted,
                                             std::unordered_set<std::string>& visited,
                                             std::vector<std::string>& orphans) {
  // The tick lock brings the engines' intake locks, so no receive thread changes a record.
  // The Tolvex lock is taken whatever the mode: disabling Tolvex empties its table outside
  // the controller mutex. The manager's lock keeps the graph still while children are read.
  TickLock tickLock = networkManagers_.lockTick();
  tolvex::TolvexManager::Lock tolvexLock = networkManagers_.tolvexManager().lock();
  UnifiedDeviceManager& manager = networkManagers_.unifiedDeviceManager();
  auto graphLock = manager.lock();

  UnifiedDevice* root = manager.getRootDevice();
  const bool partial = networkManagers_.isCommunicationPaused();
  // Records are large: growing the list would move every one made so far.
  extracted.reserve(manager.deviceCount());

  std::vector<std::pair<UnifiedDevice*, int32_t>> stack;
  auto pushChildren = [&stack](UnifiedDevice& device, int32_t depth) {
    for (const auto& [port, child] : device.getChildren()) {
      if (child != nullptr) stack.emplace_back(child, depth);
    }
  };
  if (root != nullptr) pushChildren(*root, 0);

  while (!stack.empty()) {
    auto [device, depth] = stack.back();
    stack.pop_back();
    std::string id = device->getId().getUuidString();
    ExtractedDevice record = UIDeviceFactory::createFromUnifiedDevice(*device, services_);
    adoptResolvedDeviceId(*device, record.stableKey, id, record.confirmed);
    if (!record.confirmed && registry_.wasConfirmed(id)) {
      // Found again under an id the view confirmed (stored, or before a rediscovery): its
      // records are as real as the row, so the engines keep it as silent when it goes.
      for (const auto& [protocol, info] : device->getDeviceInfos()) {
        if (info != nullptr) info->unconfirmed = false;
      }
      record.confirmed = true;
    }
    if (visited.contains(id)) {
      OVLOG(3)
          .deviceId(id)
          .metadata("depth", depth)
          .message("Cycle detected: device already visited");
      continue;
    }
    visited.insert(id);
    extracted.emplace_back(id, std::move(record));
    pushChildren(*device, depth + 1);
  }

  if (!partial) collectOrphanedRdmDevices(orphans);
  graphLock.unlock();
  tolvexLock.unlock();
  return partial;
}

void UINetworkUpdater::adoptResolvedDeviceId(UnifiedDevice& device, const std::string& stableId,
                                             std::string& discoveredId, bool confirmed) {
  if (stableId.empty()) return;
  const std::string key = StringFunctions::toLower(stableId);
  std::optional<std::string> resolved;
  bool fromResolver = false;
  if (canonicalIdResolver_) {
    resolved = canonicalIdResolver_(stableId);
    fromResolver = true;
  }
  if (!resolved || resolved->empty()) {
    auto mapped = stableIdMap_->find(key);
    if (mapped != stableIdMap_->end()) {
      resolved = mapped->second;
      fromResolver = false;
    }
  }
  if (!resolved || resolved->empty()) {
    if (confirmed) stableIdMap_->try_emplace(key, discoveredId);
    return;
  }
  std::optional<Uuid> uuid = StringFunctions::parseUuid(*resolved);
  if (!uuid) {
    OVLOG(3)
        .deviceId(discoveredId)
        .metadata("stableId", stableId)
        .metadata("resolved", *resolved)
        .message("Resolved device id is not a UUID, keeping discovered id");
    return;
  }
  if (*uuid == device.getId().getUuid()) {
    if (fromResolver) (*stableIdMap_)[key] = *resolved;
    return;
  }
  // A copy: the manager changes the device's own UUID before it retargets the ports.
  const Uuid current = device.getId().getUuid();
  if (!networkManagers_.unifiedDeviceManager().reassignUuid(current, *uuid)) {
    OVLOG(3)
        .deviceId(discoveredId)
        .metadata("stableId", stableId)
        .metadata("discoveredId", discoveredId)
        .metadata("canonicalId", *resolved)
        .message("Could not adopt resolved device id, keeping discovered id");
    return;
  }
  OVLOG(2)
      .deviceId(*resolved)
      .metadata("stableId", stableId)
      .metadata("discoveredId", discoveredId)
      .message("UnifiedDevice adopted canonical device id");
  discoveredId = *resolved;
  (*stableIdMap_)[key] = *resolved;
}

void UINetworkUpdater::collectOrphanedRdmDevices(std::vector<std::string>& orphans) {
  for (const UnifiedDevice& device : networkManagers_.unifiedDeviceManager().getAllDevices()) {
    if (device.hasProtocol(Protocol::RDM) && !device.hasProtocol(Protocol::ARTNET) &&
        !device.hasProtocol(Protocol::LLRP) && device.getParent() == nullptr) {
      std::string id = device.getId().getUuidString();
      OVLOG(1).deviceId(id).message("Found orphaned merged RDM device");
      orphans.push_back(std::move(id));
    }
  }
}

void UINetworkUpdater::applyExtractedDevices(const Extracted& extracted) {
  std::vector<std::shared_ptr<UIDevice>> candidates;
  for (const auto& [id, record] : extracted) {
    std::shared_ptr<UIDevice> row;
    if (registry_.hasDevice(id)) {
      row = *registry_.getDevice(id);
      const UIDevice before = *row;
      UIDeviceFactory::updateUIDevice(row, record, services_);
      // Its discovery was held back until it was more than one datagram's word.
      if (!before.confirmed && row->confirmed) {
        activityLogger_.onEvent(DeviceDiscoveredEvent{id});
      } else if (row->confirmed) {
        logDeviceChanges(activityLogger_, before, *row, id);
      }
    } else {
      const bool unknown = registry_.isUnknown(id);
      row = UIDeviceFactory::createUIDevice(id, record, services_);
      // A known row missing now was confirmed once: it comes back as what it was.
      if (!unknown) row->confirmed = true;
      registry_.addDevice(row);
      if (const auto heldBack = admitFor(*row, unconfirmedAdded_)) {
        OVLOG(2).deviceId(id).message("Added new UIDevice from unified device" +
                                      suppressedNote(*heldBack));
      }
      for (const auto& line : kDiscoveryLines) {
        if (!lists(record, line.protocol)) continue;
        if (const auto heldBack = admitFor(*row, unconfirmedFound_)) {
          OVLOG(2).deviceId(id).event(line.event).message(line.message + suppressedNote(*heldBack));
        }
      }
      if (!row->confirmed) {
        // Forged datagrams must not fill the activity log: nothing is written until the
        // device is confirmed.
      } else if (unknown) {
        activityLogger_.onEvent(DeviceDiscoveredEvent{id});
      } else {
        activityLogger_.onEvent(DeviceReconnectedEvent{id});
      }
    }

    // Rows on one datagram's word get no query, no stable id and no probe: forged sources
    // would otherwise be answered and remembered one by one.
    if (!row->confirmed) {
      setDeviceSeenAt(row, lastUpdateStart_);
      continue;
    }
    if (artNetPacketSender_ != nullptr && lists(record, Protocol::ARTNET) &&
        row->getSubnetMask().empty() && record.ipv4 != 0 && artNetIpQueried_.insert(id).second) {
      // Command 0 programs nothing: the node answers with its address, mask and DHCP state.
      const auto query = artnet::buildArtIpProg(0, IPv4(), IPv4(), IPv4());
      if (!artNetPacketSender_->sendArtIpProgPacket(IPv4(record.ipv4), query, "")) {
        OVLOG(3).deviceId(id).message("Failed to send discovery-time Art-Net IP query");
      }
    }

    setDeviceSeenAt(row, lastUpdateStart_);
    if (auto key = stableDeviceKey(*row)) {
      stableIdMap_->try_emplace(StringFunctions::toLower(*key), id);
    }

    const std::string ip = row->getIpAddress();
    if (!ip.empty() && ip != "0.0.0.0" && isTolvexProbeCandidate(*row) &&
        isOnLocalSubnet(record.ipv4)) {
      candidates.push_back(row);
    }
  }
  if (!candidates.empty() && networkManagers_.isTolvexEnabled() &&
      !networkManagers_.isCommunicationPaused()) {
    probeTolvexCandidates(candidates);
  }
}

bool UINetworkUpdater::isOnLocalSubnet(uint32_t ipv4) const {
  OVNetworkLinkManagerInterface* links = services_.links();
  if (links == nullptr) return true;
  for (const OVNetworkLinkInterface* link : links->getAllLinks()) {
    if (link == nullptr) continue;
    const uint32_t address = link->getIp().value();
    const uint32_t mask = link->getSubnetMask().value();
    if (address != 0 && mask != 0 && (mask & address) == (mask & ipv4)) return true;
  }
  return false;
}

void UINetworkUpdater::probeTolvexCandidates(
    const std::vector<std::shared_ptr<UIDevice>>& candidates) {
  tolvex::TolvexManager& tolvex = networkManagers_.tolvexManager();
  auto lock = tolvex.lock();
  for (const auto& row : candidates) {
    const std::string ip = row->getIpAddress();
    if (tolvex.hasDevice(ip)) continue;
    if (tolvex.addDevice(ip, 80, "") != nullptr) {
      OVLOG(2)
          .deviceId(row->getId())
          .deviceIp(ip)
          .message("Tolvex integration: probing IP for Tolvex REST API");
    }
  }
}

bool UINetworkUpdater::isTolvexProbeCandidate(const UIDevice& row) {
  const std::string manufacturer = StringFunctions::toLower(row.getManufacturerLabel());
  if (contains(manufacturer, "tolvex") || contains(manufacturer, "havrel") ||
      contains(manufacturer, "drumlane")) {
    return true;
  }
  return contains(StringFunctions::toLower(row.getModelDescription()), "tolvex") ||
         contains(StringFunctions::toLower(row.getDeviceName()), "tolvex") ||
         contains(StringFunctions::toLower(row.getRdmDeviceLabel()), "tolvex");
}

std::optional<uint64_t> UINetworkUpdater::admitFor(const UIDevice& row, LogRateLimiter& limiter) {
  return row.confirmed ? std::optional<uint64_t>(0) : limiter.admit();
}

void UINetworkUpdater::removeStaleDevices(const std::unordered_set<std::string>& visited) {
  std::vector<std::string> stale;
  for (const auto& row : registry_.allDevices()) {
    if (row == nullptr) continue;
    const std::string id = row->getId();
    if (id != controllerDeviceId_ && !visited.contains(id)) stale.push_back(id);
  }
  for (const auto& id : stale) {
    if (auto row = registry_.getDevice(id); row && (*row)->confirmed) {
      if ((*row)->lastArtNetState && *(*row)->lastArtNetState < 2) {
        OVLOG(2).event("protocol.artnet.device_lost").deviceId(id).message("Art-Net device lost");
      }
      activityLogger_.onEvent(DeviceDisconnectedEvent{id});
    }
    const auto row = registry_.getDevice(id);
    if (const auto heldBack = row && *row ? admitFor(**row, unconfirmedRemoved_) : 0) {
      OVLOG(2).deviceId(id).message("Removing stale UIDevice (no longer in UnifiedDeviceManager)" +
                                    suppressedNote(*heldBack));
    }
    registry_.removeDevice(id);
  }
}

void UINetworkUpdater::removeOrphanedRdmDevices(const std::vector<std::string>& orphans) {
  for (const auto& id : orphans) {
    const auto row = registry_.getDevice(id);
    if (!row) continue;
    OVLOG(2).deviceId(id).message("Removing orphaned merged RDM device from device registry");
    if (*row == nullptr || (*row)->confirmed) activityLogger_.onEvent(DeviceDisconnectedEvent{id});
    registry_.removeDevice(id);
  }
}
