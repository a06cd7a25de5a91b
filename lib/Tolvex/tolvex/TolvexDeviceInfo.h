#pragma once

// The manager's record of one Tolvex node: its connection state, when it was last heard, the
// identity its index page gives, and the latest copy of every page read from it. Unified
// devices point at it as their Tolvex record; readers hold the manager's lock().

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DeviceInfoBase.h"
#include "TolvexCueRecords.h"
#include "TolvexDeviceRecords.h"
#include "TolvexDmxRecords.h"
#include "TolvexNetworkRecords.h"

namespace tolvex {

enum class TolvexConnectionState : uint8_t {
  Unknown = 0,       // added or just moved
  Connected = 1,     // an HTTP exchange succeeded
  Disconnected = 2,  // silent past the time-out, or the index read failed
};

struct TolvexDeviceInfo : util::DeviceInfoBase {
  TolvexConnectionState connectionState = TolvexConnectionState::Unknown;
  int64_t lastSeenUs = 0;  // wall clock, microseconds since 1970; 0 = never
  uint64_t reserved = 0;
  uint32_t ipv4 = 0;  // first octet in the most significant byte; 0 = unknown
  uint32_t rdmDeviceId = 0;
  uint16_t rdmManufacturerId = 0;
  std::string modelName;  // preferred to the settings' device type when not empty
  std::string reservedText;
  std::string macAddress;  // upper-case "AA:BB:CC:DD:EE:FF" or empty
  uint16_t httpPort = 80;
  std::string basePath;  // empty or "/web-api"
  std::string firmwareVersion;
  std::string webVersion;
  std::string onTime;
  int64_t lastSuccessUs = 0;  // wall clock, microseconds since 1970; 0 = never

  // Each page stays absent until it has been read once.
  std::optional<DeviceSettings> settings;
  std::optional<std::vector<DmxPort>> dmxPorts;
  std::optional<std::vector<DmxInput>> dmxInputs;
  std::optional<DmxMerge> dmxMerge;
  std::optional<IpConfig> ipConfig;
  std::optional<std::vector<NetworkPort>> networkPorts;
  std::optional<std::vector<NetworkPortStatus>> networkPortStatus;
  std::optional<NetworkQoS> networkQoS;
  std::optional<std::vector<NetworkVlan>> networkVlans;
  std::optional<NetworkIgmp> networkIgmp;
  std::optional<std::vector<NetworkIgmpGroup>> networkIgmpGroups;
  std::optional<NetworkIgmp> networkDefaultIgmp;
  std::optional<std::vector<Cue>> cues;
  std::optional<std::vector<TolvexPreset>> presets;
  std::optional<std::vector<UserPreset>> userPresets;
  std::optional<CueSettings> cueSettings;
  std::optional<CueStatus> cueStatus;
  std::optional<IdentifyState> identify;
  std::optional<std::vector<RemoteInput>> remoteInputs;
  std::optional<RemoteInputSettings> remoteInputSettings;
  std::optional<EmergencyCue> emergencyCue;
  std::optional<OutputSource> outputSource;
  std::optional<std::vector<OutputPort>> outputPorts;
};

}  // namespace tolvex
