#pragma once

// The device properties a command changes; the values are stored and published, so they
// never move.

#include <cstdint>

enum class DevicePropertyType : int32_t {
  identify = 0,
  artnetLongName = 1,
  artnetPortName = 2,
  rdmDeviceLabel = 3,
  dmxAddress = 4,
  dmxPersonality = 5,
  dmxUniverse = 6,
  portProtocol = 7,
  artNetPort = 8,
  ipConfig = 9,
  ipMode = 10,
  tolvexSettings = 11,
  tolvexDmxPorts = 12,
  tolvexDmxInputs = 13,
  tolvexDmxMerge = 14,
  tolvexIpConfig = 15,
  rdmResetDevice = 16,
  tolvexReboot = 17,
  tolvexFactoryReset = 18,
  tolvexNetworkPorts = 19,
  tolvexNetworkQoS = 20,
  tolvexNetworkVlan = 21,
  tolvexNetworkIgmp = 22,
  tolvexRunCue = 23,
  tolvexCueSettings = 24,
  tolvexSaveCue = 25,
  tolvexCueOption = 26,
  tolvexLoadUserPreset = 27,
  tolvexLoadFactoryPreset = 28,
  tolvexSaveUserPreset = 29,
  tolvexRemoteInputs = 30,
  tolvexOutputPorts = 31,
  tolvexEmergencyCue = 32,
  tolvexTestEmergencyCue = 33,
  tolvexFirmwareUpdate = 34,
  tolvexWebInterfaceUpdate = 35,
  unknown = 36,
};
