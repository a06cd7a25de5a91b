#pragma once

// The Tolvex part of an extracted device: the summary values of a Tolvex node's record and one
// JSON value per page the client has read, each written by its API model, with the node's
// universe numbering shifted to the one users see. Pure reads under the tick lock and the
// Tolvex manager's lock; the part is a copy.

#include <cstdint>
#include <optional>

#include "ExtractedDevice.h"
#include "TolvexCue.h"
#include "TolvexDeviceRecords.h"
#include "TolvexDeviceSettings.h"
#include "TolvexDmxInput.h"
#include "TolvexDmxMerge.h"
#include "TolvexDmxPort.h"
#include "TolvexDmxRecords.h"
#include "TolvexEmergencyCue.h"
#include "TolvexNetworkIgmp.h"
#include "TolvexNetworkPort.h"
#include "TolvexNetworkQoS.h"
#include "TolvexNetworkRecords.h"
#include "TolvexNetworkVlan.h"
#include "TolvexOutputPort.h"
#include "TolvexRemoteInput.h"
#include "TolvexUserPreset.h"
#include "UnifiedDevice.h"

namespace tolvex {
struct Cue;
struct EmergencyCue;
struct UserPreset;
struct TolvexDeviceInfo;
}  // namespace tolvex

// DMX port and input protocols: sACN universes are never shifted.
inline constexpr int32_t kTolvexDmxProtocolSacn = 1;
// The output-source page numbers its protocols apart: there 2 is the one never shifted.
inline constexpr int32_t kTolvexOutputSourceProtocolUnshifted = 2;

namespace UIDeviceFactory {

// Nothing when the device has no Tolvex record.
std::optional<ExtractedTolvexPart> fillTolvexDevice(const UnifiedDevice& device);
// The part of one node record.
ExtractedTolvexPart tolvexPartOf(const tolvex::TolvexDeviceInfo& info);
// A node whose settings show universe mode 0 counts universes from 0, users from 1: 1 then,
// else 0 (also while the settings were never read).
int32_t universeOffset(const std::optional<tolvex::DeviceSettings>& settings);
// A universe users gave, as the node counts it: one lower unless the protocol is the unshifted
// one; 0 stays 0.
int32_t nodeUniverse(int32_t universe, int32_t protocol, int32_t unshiftedProtocol, int32_t offset);

// The page records as the API shows them, every member set; `offset` from universeOffset.
org::openapitools::server::model::TolvexDeviceSettings settingsModel(
    const tolvex::DeviceSettings& settings);
org::openapitools::server::model::TolvexDmxPort dmxPortModel(const tolvex::DmxPort& port,
                                                             int32_t offset);
org::openapitools::server::model::TolvexDmxInput dmxInputModel(const tolvex::DmxInput& input,
                                                               int32_t offset);
org::openapitools::server::model::TolvexDmxMerge dmxMergeModel(const tolvex::DmxMerge& merge);
// Protocol and universe from the node's one output source; 0 and 0 without it.
org::openapitools::server::model::TolvexOutputPort outputPortModel(
    const tolvex::OutputPort& port, const std::optional<tolvex::OutputSource>& source,
    int32_t offset);
org::openapitools::server::model::TolvexEmergencyCue emergencyCueModel(
    const tolvex::EmergencyCue& cue);
org::openapitools::server::model::TolvexRemoteInput remoteInputModel(
    const tolvex::RemoteInput& input, int32_t offset);
org::openapitools::server::model::TolvexUserPreset userPresetModel(
    const tolvex::UserPreset& preset);
org::openapitools::server::model::TolvexNetworkPort networkPortModel(
    const tolvex::NetworkPort& port);
org::openapitools::server::model::TolvexNetworkQoS networkQoSModel(const tolvex::NetworkQoS& qos);
// "idx" as the node gives it, if at all.
org::openapitools::server::model::TolvexNetworkVlan networkVlanModel(
    const tolvex::NetworkVlan& vlan);
org::openapitools::server::model::TolvexNetworkIgmp networkIgmpModel(
    const tolvex::NetworkIgmp& igmp);
// One cue of a node's cue list as the API shows it.
org::openapitools::server::model::TolvexCue cueModel(const tolvex::Cue& cue);

}  // namespace UIDeviceFactory
