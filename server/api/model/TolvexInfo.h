#pragma once

// What the server knows of one Tolvex node's own configuration: settings, DMX ports, outputs,
// inputs and merger, IP configuration, cues, presets, remote inputs and the emergency cue. Every
// member is optional.

#include <vector>

#include "ModelSupport.h"
#include "TolvexCue.h"
#include "TolvexCueSettings.h"
#include "TolvexCueStatus.h"
#include "TolvexDeviceSettings.h"
#include "TolvexDmxInput.h"
#include "TolvexDmxMerge.h"
#include "TolvexDmxPort.h"
#include "TolvexEmergencyCue.h"
#include "TolvexIpConfig.h"
#include "TolvexOutputPort.h"
#include "TolvexPreset.h"
#include "TolvexRemoteInput.h"
#include "TolvexRemoteInputSettings.h"
#include "TolvexUserPreset.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_INFO_MEMBERS(required, optional) \
  optional(TolvexDeviceSettings, Settings, settings) \
  optional(std::vector<TolvexDmxPort>, DmxPorts, dmxPorts) \
  optional(std::vector<TolvexOutputPort>, OutputPorts, outputPorts) \
  optional(std::vector<TolvexDmxInput>, DmxInputs, dmxInputs) \
  optional(TolvexDmxMerge, DmxMerge, dmxMerge) \
  optional(TolvexIpConfig, IpConfig, ipConfig) \
  optional(std::vector<TolvexCue>, Cues, cues) \
  optional(TolvexCueSettings, CueSettings, cueSettings) \
  optional(TolvexCueStatus, CueStatus, cueStatus) \
  optional(std::vector<TolvexPreset>, Presets, presets) \
  optional(std::vector<TolvexUserPreset>, UserPresets, userPresets) \
  optional(std::vector<TolvexRemoteInput>, RemoteInputs, remoteInputs) \
  optional(TolvexRemoteInputSettings, RemoteInputSettings, remoteInputSettings) \
  optional(TolvexEmergencyCue, EmergencyCue, emergencyCue)
// clang-format on

class TolvexInfo {
 public:
  TolvexInfo() = default;
  MX_MODEL_RECORD(TolvexInfo, MX_TOLVEX_INFO_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexInfo)

}  // namespace org::openapitools::server::model
