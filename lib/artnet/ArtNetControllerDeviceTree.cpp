#include "ArtNetControllerDeviceTree.h"

#include <string>

#include "ArtNetRemoteDeviceManager.h"

bool ArtNetControllerDeviceTree::hasTodEntry(const RdmUid& uid) const {
  return nodes_.hasTodEntry(uid);
}

void ArtNetControllerDeviceTree::forEachTodEntry(
    const std::function<bool(const RdmUid&, const ArtNetTodEntry&)>& predicate) const {
  nodes_.forEachTodEntry(predicate);
}

std::vector<DeviceLink> ArtNetControllerDeviceTree::links() const {
  std::vector<DeviceLink> links;
  nodes_.forEachTodEntry([&](const RdmUid& uid, const ArtNetTodEntry& route) {
    if (!route.hasPreferred) return true;
    links.push_back({"ArtNet",
                     std::to_string(route.preferred.gateway.value()) + ":" +
                         std::to_string(route.preferred.bindIndex),
                     "RDM", std::to_string(uid.manufacturerId) + ":" + std::to_string(uid.deviceId),
                     0});
    return true;
  });
  return links;
}
