// JSON readers and writers of the network side's records: the live-data document with its rows,
// metadata and settings, groups, host interfaces, the protocol records and the plain replies.
// One file per group, so nlohmann/json.hpp is compiled a few times rather than once per record.

#include <nlohmann/json.hpp>

#include "ClientSettings.h"
#include "DeviceGroup.h"
#include "DeviceSummary.h"
#include "DiscoverySettings.h"
#include "ExternalControllerProtocolStatus.h"
#include "ExternalControllersStatus.h"
#include "HostNetworkInterface.h"
#include "LiveData.h"
#include "LiveDataResponse.h"
#include "LiveMetadata.h"
#include "MessageStatusResponse.h"
#include "PortConflict.h"
#include "ProtocolColor.h"
#include "ProtocolError.h"
#include "ProtocolMode.h"
#include "ProtocolModeState.h"
#include "RdmDeviceChain.h"
#include "SensorPollingSettings.h"
#include "ServerStatus.h"

namespace org::openapitools::server::model {

MX_MODEL_READER(RdmDeviceChain, MX_RDM_DEVICE_CHAIN_MEMBERS)

MX_MODEL_JSON(DeviceGroup, MX_DEVICE_GROUP_MEMBERS)

MX_MODEL_ENUMERATION_WRITER(ServerStatus)

MX_MODEL_JSON(HostNetworkInterface, MX_HOST_NETWORK_INTERFACE_MEMBERS)

MX_MODEL_JSON(ProtocolColor, MX_PROTOCOL_COLOR_MEMBERS)

MX_MODEL_JSON(ProtocolError, MX_PROTOCOL_ERROR_MEMBERS)

MX_MODEL_STRICT_ENUMERATION_JSON(ProtocolMode)

MX_MODEL_JSON(ProtocolModeState, MX_PROTOCOL_MODE_STATE_MEMBERS)

MX_MODEL_JSON(DiscoverySettings, MX_DISCOVERY_SETTINGS_MEMBERS)

MX_MODEL_JSON_IN_ORDER(SensorPollingSettings, MX_SENSOR_POLLING_SETTINGS_MEMBERS)

MX_MODEL_JSON(ExternalControllerProtocolStatus, MX_EXTERNAL_CONTROLLER_PROTOCOL_STATUS_MEMBERS)

MX_MODEL_JSON(ExternalControllersStatus, MX_EXTERNAL_CONTROLLERS_STATUS_MEMBERS)

MX_MODEL_JSON(PortConflict, MX_PORT_CONFLICT_MEMBERS)

MX_MODEL_JSON(ClientSettings, MX_CLIENT_SETTINGS_MEMBERS)

MX_MODEL_JSON_IN_ORDER(LiveMetadata, MX_LIVE_METADATA_MEMBERS)

nlohmann::json makeLiveMetadataJson(const LiveMetadata& metadata) {
  nlohmann::json j;
  to_json(j, metadata);
  return j;
}

DeviceSummary::DeviceSummary() { m_PrimaryInterfaceId = -1; }

MX_MODEL_JSON_IN_ORDER(DeviceSummary, MX_DEVICE_SUMMARY_MEMBERS)

MX_MODEL_JSON(LiveData, MX_LIVE_DATA_MEMBERS)

void to_json(nlohmann::json& j, const std::vector<HostNetworkInterface>& interfaces) {
  support::writeValue(j, interfaces);
}

void to_json(nlohmann::json& j, const std::vector<ProtocolError>& errors) {
  support::writeValue(j, errors);
}

MX_MODEL_WRITER(LiveDataResponse, MX_LIVE_DATA_RESPONSE_MEMBERS)

MX_MODEL_WRITER(MessageStatusResponse, MX_MESSAGE_STATUS_RESPONSE_MEMBERS)

}  // namespace org::openapitools::server::model
