// JSON readers and writers of the device record and its parts, the detail view, the replies and
// request bodies of the device operations, and the activity and property-update records. One file
// per group, so nlohmann/json.hpp is compiled a few times rather than once per record.

#include <nlohmann/json.hpp>

#include "ActivityLogEntry.h"
#include "ActivityLogEntryMetadata.h"
#include "ActivityLogEntryPriority.h"
#include "ActivityLogEntryType.h"
#include "ArtNetPortUpdate.h"
#include "CommandResponse.h"
#include "Device.h"
#include "DeviceDetails.h"
#include "DeviceDeviceIdIpConfigPost_request.h"
#include "DeviceNameProtocol.h"
#include "DeviceNetworkInterface.h"
#include "DmxPersonality.h"
#include "NodeType.h"
#include "Port.h"
#include "PropertyUpdateOperation.h"
#include "ProtocolStatus.h"
#include "Sensor.h"
#include "SlotInfo.h"
#include "UpdateDeviceNameRequest.h"
#include "UpdateDmxPersonalityRequest.h"
#include "UpdateDmxStartAddressRequest.h"
#include "_device__deviceId__cues_get_200_response.h"

namespace org::openapitools::server::model {

MX_MODEL_ENUMERATION_JSON(NodeType)

MX_MODEL_ENUMERATION_JSON(ActivityLogEntryType)

MX_MODEL_ENUMERATION_JSON(ActivityLogEntryPriority)

MX_MODEL_JSON(ActivityLogEntryMetadata, MX_ACTIVITY_LOG_ENTRY_METADATA_MEMBERS)

MX_MODEL_WRITER(ActivityLogEntry, MX_ACTIVITY_LOG_ENTRY_MEMBERS)

MX_MODEL_JSON(PropertyUpdateOperation, MX_PROPERTY_UPDATE_OPERATION_MEMBERS)

MX_MODEL_JSON(ProtocolStatus, MX_PROTOCOL_STATUS_MEMBERS)

MX_MODEL_JSON(Sensor, MX_SENSOR_MEMBERS)

MX_MODEL_JSON(SlotInfo, MX_SLOT_INFO_MEMBERS)

MX_MODEL_JSON(DmxPersonality, MX_DMX_PERSONALITY_MEMBERS)

MX_MODEL_JSON(DeviceNetworkInterface, MX_DEVICE_NETWORK_INTERFACE_MEMBERS)

MX_MODEL_JSON(Port, MX_PORT_MEMBERS)

Device::Device() { m_PrimaryInterfaceId = -1; }

MX_MODEL_JSON_IN_ORDER(Device, MX_DEVICE_MEMBERS)

MX_MODEL_WRITER(DeviceDetails, MX_DEVICE_DETAILS_MEMBERS)

MX_MODEL_WRITER(CommandResponse, MX_COMMAND_RESPONSE_MEMBERS)

MX_MODEL_WRITER(_device__deviceId__cues_get_200_response, MX_DEVICE_CUES_GET_200_RESPONSE_MEMBERS)

MX_MODEL_ENUMERATION_JSON(DeviceNameProtocol)

MX_MODEL_READER(UpdateDeviceNameRequest, MX_UPDATE_DEVICE_NAME_REQUEST_MEMBERS)

// The readers of requests whose numbers count something: a fraction or a boolean there is a
// mistake of the caller, not a value to round.
#define MX_WHOLE_NUMBER_READER(Class, MEMBERS, ...)        \
  void from_json(const nlohmann::json& j, Class& record) { \
    support::requireWholeNumbers(j, {__VA_ARGS__});        \
    MEMBERS(MX_MODEL_READ_REQUIRED, MX_MODEL_SKIP)         \
    MEMBERS(MX_MODEL_SKIP, MX_MODEL_READ_OPTIONAL)         \
  }

MX_WHOLE_NUMBER_READER(UpdateDmxStartAddressRequest, MX_UPDATE_DMX_START_ADDRESS_REQUEST_MEMBERS,
                       "dmxStartAddress")

MX_WHOLE_NUMBER_READER(UpdateDmxPersonalityRequest, MX_UPDATE_DMX_PERSONALITY_REQUEST_MEMBERS,
                       "dmxPersonality")

MX_MODEL_READER(DeviceDeviceIdIpConfigPost_request,
                MX_DEVICE_DEVICE_ID_IP_CONFIG_POST_REQUEST_MEMBERS)

MX_WHOLE_NUMBER_READER(ArtNetPortUpdate, MX_ART_NET_PORT_UPDATE_MEMBERS, "index", "universe")

}  // namespace org::openapitools::server::model
