#pragma once

// The JSON form of the Tolvex records that are written back to a node or handed to the
// browser's switch configuration: one object per record with the node's member names. The
// objects are plain nlohmann::json values, whose members sort by name, and that sorted order
// is the field order of every form body built from them.

#include <nlohmann/json_fwd.hpp>

#include "TolvexCueRecords.h"
#include "TolvexDeviceRecords.h"
#include "TolvexDmxRecords.h"
#include "TolvexNetworkRecords.h"

namespace tolvex {

// The settings page's members, "DeviceType" and the PIN ones included.
void to_json(nlohmann::json& value, const DeviceSettings& record);
// "idx" from the cue number and "Name"; the DMX slots are never written.
void to_json(nlohmann::json& value, const Cue& record);
// Everything but "ptSource".
void to_json(nlohmann::json& value, const DmxInput& record);
void to_json(nlohmann::json& value, const DmxMerge& record);
// The page members only; the status page's two values are not written.
void to_json(nlohmann::json& value, const DmxPort& record);
void to_json(nlohmann::json& value, const EmergencyCue& record);
void to_json(nlohmann::json& value, const OutputPort& record);
void to_json(nlohmann::json& value, const OutputSource& record);
void to_json(nlohmann::json& value, const RemoteInputSettings& record);
// "ptNetIgmpAutoConfig" only when the record holds it.
void to_json(nlohmann::json& value, const NetworkIgmp& record);
// Adds "gtGroupPorts": the port list, or the ports of the mask when the list is empty.
void to_json(nlohmann::json& value, const NetworkIgmpGroup& record);
void to_json(nlohmann::json& value, const NetworkPort& record);
// The switch's own shape only.
void to_json(nlohmann::json& value, const NetworkPortStatus& record);
void to_json(nlohmann::json& value, const NetworkQoS& record);
// "idx" only when the record holds one.
void to_json(nlohmann::json& value, const NetworkVlan& record);

}  // namespace tolvex
