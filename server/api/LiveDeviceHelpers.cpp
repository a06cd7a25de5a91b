#include "LiveDeviceHelpers.h"

#include <nlohmann/json.hpp>

#include "IObservedUniverseRegistry.h"
#include "NetworkApiOV.h"
#include "StringFunctions.h"
#include "UIDeviceJson.h"

namespace mx::core {

nlohmann::json compactDeviceJson(const UIDevice& device) { return uiDeviceToJson(device); }

nlohmann::json liveDeviceJson(const UIDevice& device) {
  nlohmann::json row = compactDeviceJson(device);
  if (device.stableKey.empty())
    if (std::optional<std::string> key = NetworkApiOV::stableDeviceKey(device))
      row["stableId"] = *key;
  return row;
}

std::set<uint16_t> observedUniverseSet(const ObservedUniverseSnapshot& snapshot) {
  std::set<uint16_t> universes;
  for (const ObservedUniverse& entry : snapshot.artNet)
    if (entry.universe != kArtNetPlaceholderUniverse) universes.insert(entry.universe);
  for (const ObservedUniverse& entry : snapshot.sacn) universes.insert(entry.universe);
  for (const ObservedUniverse& entry : snapshot.signet) universes.insert(entry.universe);
  return universes;
}

bool isValidDeviceGraph(const std::vector<UIDevice>& devices) {
  std::set<std::string> ids;
  for (const UIDevice& device : devices) {
    if (device.getId().empty()) return false;
    ids.insert(device.getId());
  }
  for (const UIDevice& device : devices)
    for (const org::openapitools::server::model::Port& port : device.getPorts())
      if (!port.getTarget().empty() && !ids.contains(port.getTarget())) return false;
  return true;
}

std::string formatIpv4(uint32_t address) { return StringFunctions::ipv4ToString(IPv4(address)); }

void stripPanEnabled(nlohmann::json& settings) {
  if (settings.is_object()) settings.erase("panEnabled");
}

}  // namespace mx::core
