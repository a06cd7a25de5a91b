// JSON readers and writers of the device record and its parts, and of the activity and
// property-update records. One file per group, so nlohmann/json.hpp is compiled a few times rather
// than once per record.

#include <nlohmann/json.hpp>

#include "ActivityLogEntry.h"
#include "ActivityLogEntryMetadata.h"
#include "ActivityLogEntryPriority.h"
#include "ActivityLogEntryType.h"
#include "Device.h"
#include "DeviceNetworkInterface.h"
#include "DmxPersonality.h"
#include "NodeType.h"
#include "Port.h"
#include "PropertyUpdateOperation.h"
#include "ProtocolStatus.h"
#include "Sensor.h"
#include "SlotInfo.h"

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

}  // namespace org::openapitools::server::model
