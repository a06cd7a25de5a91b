#pragma once

// Request body of a Tolvex property change: one optional member per property operation, of which
// a valid request sets exactly one. The reader sets exactly the members present.

#include <vector>

#include "ModelSupport.h"
#include "TolvexCueOption.h"
#include "TolvexCueSettings.h"
#include "TolvexDeviceSettingsUpdate.h"
#include "TolvexDmxInputUpdate.h"
#include "TolvexDmxMergeUpdate.h"
#include "TolvexDmxPortUpdate.h"
#include "TolvexEmergencyCueUpdate.h"
#include "TolvexIpConfigUpdate.h"
#include "TolvexLoadFactoryPreset.h"
#include "TolvexLoadUserPreset.h"
#include "TolvexNetworkIgmp.h"
#include "TolvexNetworkPort.h"
#include "TolvexNetworkQoS.h"
#include "TolvexNetworkVlan.h"
#include "TolvexOutputPortUpdate.h"
#include "TolvexRemoteInputSettingsUpdate.h"
#include "TolvexRemoteInputUpdate.h"
#include "TolvexRunCue.h"
#include "TolvexSaveCue.h"
#include "TolvexSaveUserPreset.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_UPDATE_TOLVEX_PROPERTY_MEMBERS(required, optional) \
  optional(TolvexDeviceSettingsUpdate, Settings, settings) \
  optional(std::vector<TolvexDmxPortUpdate>, DmxPorts, dmxPorts) \
  optional(std::vector<TolvexDmxInputUpdate>, DmxInputs, dmxInputs) \
  optional(TolvexDmxMergeUpdate, DmxMerge, dmxMerge) \
  optional(TolvexIpConfigUpdate, IpConfig, ipConfig) \
  optional(std::vector<TolvexNetworkPort>, NetworkPorts, networkPorts) \
  optional(TolvexNetworkQoS, NetworkQoS, networkQoS) \
  optional(TolvexNetworkVlan, NetworkVlan, networkVlan) \
  optional(TolvexNetworkIgmp, NetworkIgmp, networkIgmp) \
  optional(TolvexCueSettings, CueSettings, cueSettings) \
  optional(TolvexRunCue, RunCue, runCue) \
  optional(TolvexSaveCue, SaveCue, saveCue) \
  optional(TolvexCueOption, CueOption, cueOption) \
  optional(TolvexLoadUserPreset, LoadUserPreset, loadUserPreset) \
  optional(TolvexLoadFactoryPreset, LoadFactoryPreset, loadFactoryPreset) \
  optional(TolvexSaveUserPreset, SaveUserPreset, saveUserPreset) \
  optional(std::vector<TolvexRemoteInputUpdate>, RemoteInputs, remoteInputs) \
  optional(TolvexRemoteInputSettingsUpdate, RemoteInputSettings, remoteInputSettings) \
  optional(std::vector<TolvexOutputPortUpdate>, OutputPorts, outputPorts) \
  optional(TolvexEmergencyCueUpdate, EmergencyCue, emergencyCue) \
  optional(bool, TestEmergencyCue, testEmergencyCue)
// clang-format on

class UpdateTolvexProperty {
 public:
  UpdateTolvexProperty() = default;
  MX_MODEL_READ_RECORD(UpdateTolvexProperty, MX_UPDATE_TOLVEX_PROPERTY_MEMBERS)
};

MX_MODEL_READER_DECLARATION(UpdateTolvexProperty)

}  // namespace org::openapitools::server::model
