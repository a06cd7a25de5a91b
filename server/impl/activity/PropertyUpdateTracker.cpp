#include "PropertyUpdateTracker.h"

#include <array>

namespace {

constexpr std::array<std::string_view, 37> kPropertyNames = {
    "identify",
    "artnetLongName",
    "artnetPortName",
    "rdmDeviceLabel",
    "dmxAddress",
    "dmxPersonality",
    "dmxUniverse",
    "portProtocol",
    "artNetPort",
    "ipConfig",
    "ipMode",
    "tolvexSettings",
    "tolvexDmxPorts",
    "tolvexDmxInputs",
    "tolvexDmxMerge",
    "tolvexIpConfig",
    "rdmResetDevice",
    "tolvexReboot",
    "tolvexFactoryReset",
    "tolvexNetworkPorts",
    "tolvexNetworkQoS",
    "tolvexNetworkVlan",
    "tolvexNetworkIgmp",
    "tolvexRunCue",
    "tolvexCueSettings",
    "tolvexSaveCue",
    "tolvexCueOption",
    "tolvexLoadUserPreset",
    "tolvexLoadFactoryPreset",
    "tolvexSaveUserPreset",
    "tolvexRemoteInputs",
    "tolvexOutputPorts",
    "tolvexEmergencyCue",
    "tolvexTestEmergencyCue",
    "tolvexFirmwareUpdate",
    "tolvexWebInterfaceUpdate",
    "unknown",
};

}  // namespace

std::string_view PropertyUpdateTracker::propertyName(DevicePropertyType property) {
  const auto index = static_cast<int32_t>(property);
  if (index < 0 || size_t(index) >= kPropertyNames.size()) return "unknown";
  return kPropertyNames[size_t(index)];
}
