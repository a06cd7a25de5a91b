#pragma once

// Schema tables of the device-side records (node type, activity entries, protocol states,
// sensors, slots, personalities, network interfaces, property updates, ports, the device
// record, the detail view, the replies and the device request bodies), with their bindings.
// The Tolvex records are in TolvexModelSchemas.h.

#include <vector>

#include "ActivityLogEntry.h"
#include "ArtNetPortUpdate.h"
#include "CommandResponse.h"
#include "Device.h"
#include "DeviceDetails.h"
#include "DeviceDeviceIdIpConfigPost_request.h"
#include "ModelBinding.h"
#include "ModelSchema.h"
#include "TolvexModelSchemas.h"
#include "UpdateDeviceNameRequest.h"
#include "UpdateDmxPersonalityRequest.h"
#include "UpdateDmxStartAddressRequest.h"
#include "_device__deviceId__cues_get_200_response.h"

namespace mx::test::model {

// ---- enumerations ----

inline const Schema kNodeType = enumeration(
    "NodeType::eNodeType", {"INVALID_VALUE_OPENAPI_GENERATED", "Controller", "ExternalController",
                            "Node", "Fixture", "Switch", "Unknown"});
inline const Schema kActivityLogEntryType =
    enumeration("ActivityLogEntryType::eActivityLogEntryType",
                {"INVALID_VALUE_OPENAPI_GENERATED", "DEVICE_DISCOVERY", "FIRMWARE_UPDATE",
                 "CONFIGURATION_CHANGE", "LABEL_UPDATE"});
inline const Schema kActivityLogEntryPriority =
    enumeration("ActivityLogEntryPriority::eActivityLogEntryPriority",
                {"INVALID_VALUE_OPENAPI_GENERATED", "CRITICAL", "ERROR", "WARNING", "INFO"});
inline const Schema kDeviceNameProtocol =
    enumeration("DeviceNameProtocol::eDeviceNameProtocol",
                {"INVALID_VALUE_OPENAPI_GENERATED", "rdm", "artnet", "all"});

// ---- activity entries and property updates ----

inline const Schema kActivityLogEntryMetadata =
    record("ActivityLogEntryMetadata", {
                                           optional("propertyName", Kind::Text),
                                           optional("previousValue", Kind::Text),
                                           optional("newValue", Kind::Text),
                                           optional("status", Kind::Text),
                                           optional("message", Kind::Text),
                                       });

inline const Schema kActivityLogEntry =
    record("ActivityLogEntry",
           {
               required("id", Kind::Text),
               required("type", Kind::Enumeration, &kActivityLogEntryType),
               required("deviceId", Kind::Text),
               required("timestamp", Kind::Text),
               required("summary", Kind::Text),
               optional("details", Kind::Text),
               optional("metadata", Kind::Record, &kActivityLogEntryMetadata),
               optional("priority", Kind::Enumeration, &kActivityLogEntryPriority),
               optional("source", Kind::Text),
               optional("requestId", Kind::Text),
           },
           Direction::Write);

inline const Schema kPropertyUpdateOperation =
    record("PropertyUpdateOperation", {
                                          required("deviceId", Kind::Text),
                                          optional("requestId", Kind::Text),
                                          required("status", Kind::Text),
                                          optional("message", Kind::Text),
                                          required("startedAt", Kind::Text),
                                          optional("completedAt", Kind::Text),
                                          required("property", Kind::Text),
                                          optional("succeededFields", Kind::List, &kTextItems),
                                          optional("failedFields", Kind::List, &kTextItems),
                                      });

// ---- parts of a device ----

inline const Schema kProtocolStatus =
    record("ProtocolStatus", {
                                 required("protocol", Kind::Text),
                                 required("connectionState", Kind::Text),
                                 optional("lastSeenTimestamp", Kind::Text),
                                 optional("signetTrustState", Kind::Text),
                                 optional("signetKeySetName", Kind::Text),
                                 optional("signetScope", Kind::Text),
                             });

inline const Schema kSensor = record("Sensor", {
                                                   required("id", Kind::Int32),
                                                   required("description", Kind::Text),
                                                   required("type", Kind::Int32),
                                                   required("typeLabel", Kind::Text),
                                                   required("unit", Kind::Int32),
                                                   required("unitLabel", Kind::Text),
                                                   required("prefix", Kind::Int32),
                                                   required("prefixLabel", Kind::Text),
                                                   required("displayUnit", Kind::Text),
                                                   required("currentValue", Kind::Double),
                                                   required("rawCurrentValue", Kind::Int32),
                                                   optional("rangeMin", Kind::Double),
                                                   optional("rangeMax", Kind::Double),
                                                   optional("normalMin", Kind::Double),
                                                   optional("normalMax", Kind::Double),
                                                   optional("lowestDetectedValue", Kind::Double),
                                                   optional("highestDetectedValue", Kind::Double),
                                                   optional("recordedValue", Kind::Double),
                                                   required("supportsRecordedValue", Kind::Boolean),
                                                   required("supportsDetectedRange", Kind::Boolean),
                                                   required("status", Kind::Text),
                                               });

inline const Schema kSlotInfo = record("SlotInfo", {
                                                       required("slotOffset", Kind::Int32),
                                                       required("slotType", Kind::Int32),
                                                       optional("slotLabelId", Kind::Int32),
                                                       optional("description", Kind::Text),
                                                       optional("defaultValue", Kind::Int32),
                                                   });

inline const Schema kDmxPersonality =
    record("DmxPersonality", {
                                 required("index", Kind::Int32),
                                 optional("label", Kind::Text),
                                 required("dmxFootprint", Kind::Int32),
                             });

inline const Schema kDeviceNetworkInterface =
    record("DeviceNetworkInterface", {
                                         required("interfaceId", Kind::Int32),
                                         required("interfaceType", Kind::Text),
                                         optional("label", Kind::Text),
                                         optional("macAddress", Kind::Text),
                                         optional("ipAddress", Kind::Text),
                                         optional("subnetMask", Kind::Text),
                                         optional("gateway", Kind::Text),
                                         required("ipConfig", Kind::Text),
                                     });

inline const Schema kPort = record("Port", {
                                               required("index", Kind::Int32),
                                               required("total", Kind::Int32),
                                               required("isOutput", Kind::Boolean),
                                               required("protocol", Kind::Text),
                                               required("universe", Kind::Int32),
                                               required("target", Kind::Text),
                                               optional("portName", Kind::Text),
                                           });

// ---- the device record and its detail view ----

// The live row's keys and kinds, with the detail members between them; read in record order.
inline const Schema kDevice =
    record("Device",
           {
               required("id", Kind::Text),
               optional("stableId", Kind::Text),
               required("rdmUid", Kind::Text),
               required("deviceName", Kind::Text),
               required("rdmDeviceLabel", Kind::Text),
               required("artnetLongName", Kind::Text),
               required("ipConfig", Kind::Text),
               required("dhcpCapable", Kind::Boolean),
               required("ipAddress", Kind::Text),
               required("subnetMask", Kind::Text),
               optional("defaultGateway", Kind::Text),
               required("dmxUniverse", Kind::Int32),
               optional("dmxAddress", Kind::Int32),
               required("macAddress", Kind::Text),
               required("identifying", Kind::Boolean),
               required("readOnly", Kind::Boolean),
               required("position", Kind::Int32),
               required("modelDescription", Kind::Text),
               required("modelId", Kind::Text),
               required("manufacturerLabel", Kind::Text),
               optional("dmxFootprint", Kind::Int32),
               required("dmxPersonalityLabel", Kind::Text),
               required("dmxPersonalityIndex", Kind::Double),
               optional("dmxPersonalityCount", Kind::Int32),
               optional("dmxPersonalities", Kind::List, &kDmxPersonality),
               optional("slots", Kind::List, &kSlotInfo),
               optional("subDeviceCount", Kind::Int32),
               optional("sensorCount", Kind::Int32),
               required("softwareLabel", Kind::Text),
               optional("productCategory", Kind::Text),
               optional("productDetails", Kind::List, &kTextItems),
               optional("availableLanguages", Kind::List, &kTextItems),
               optional("bootSoftwareVersion", Kind::Text),
               optional("factoryDefaults", Kind::Boolean),
               optional("deviceHours", Kind::Int64),
               optional("lampHours", Kind::Int64),
               optional("lampStrikes", Kind::Int64),
               optional("lampState", Kind::Int32),
               optional("lampOnMode", Kind::Int32),
               optional("devicePowerCycles", Kind::Int64),
               required("nodeType", Kind::Enumeration, &kNodeType),
               optional("rdmDeviceMap", Kind::Map),
               required("ports", Kind::List, &kPort),
               optional("sensors", Kind::List, &kSensor),
               required("networkInterfaces", Kind::List, &kDeviceNetworkInterface),
               optional("primaryInterfaceId", Kind::Int32),
               required("connectionStatus", Kind::Text),
               required("protocols", Kind::List, &kProtocolStatus),
               optional("limitedRdm", Kind::Boolean),
               required("lastSeen", Kind::Text),
               required("lastPolled", Kind::Text),
               required("updates", Kind::List, &kPropertyUpdateOperation),
               required("isTolvex", Kind::Boolean),
               required("wrongSubnet", Kind::Boolean),
               optional("tolvexInfo", Kind::Record, &kTolvexInfo),
           },
           Direction::ReadAndWrite, ReadOrder::RecordOrder);

inline const Schema kDeviceDetails =
    record("DeviceDetails",
           {
               required("id", Kind::Text),
               optional("slots", Kind::List, &kSlotInfo),
               optional("subDeviceCount", Kind::Int32),
               optional("sensorCount", Kind::Int32),
               optional("sensors", Kind::List, &kSensor),
               optional("productDetails", Kind::List, &kTextItems),
               optional("availableLanguages", Kind::List, &kTextItems),
               optional("bootSoftwareVersion", Kind::Text),
               optional("factoryDefaults", Kind::Boolean),
               optional("deviceHours", Kind::Int64),
               optional("lampHours", Kind::Int64),
               optional("lampStrikes", Kind::Int64),
               optional("lampState", Kind::Int32),
               optional("lampOnMode", Kind::Int32),
               optional("devicePowerCycles", Kind::Int64),
               optional("rdmDeviceMap", Kind::Map),
               optional("activityLogs", Kind::List, &kActivityLogEntry),
               optional("tolvexInfo", Kind::Record, &kTolvexInfo),
           },
           Direction::Write);

// ---- replies and request bodies ----

inline const Schema kCommandResponse = record("CommandResponse",
                                              {
                                                  required("type", Kind::Text),
                                                  required("status", Kind::Text),
                                                  required("message", Kind::Text),
                                                  required("requestId", Kind::Text),
                                                  optional("deviceWillDisconnect", Kind::Boolean),
                                              },
                                              Direction::Write);

inline const Schema k_device__deviceId__cues_get_200_response =
    record("_device__deviceId__cues_get_200_response",
           {
               required("cues", Kind::List, &kTolvexCue),
           },
           Direction::Write);

inline const Schema kUpdateDeviceNameRequest =
    record("UpdateDeviceNameRequest",
           {
               required("deviceName", Kind::Text),
               optional("protocol", Kind::Enumeration, &kDeviceNameProtocol),
           },
           Direction::Read);

inline const Schema kUpdateDmxStartAddressRequest =
    withWholeNumbers(record("UpdateDmxStartAddressRequest",
                            {
                                required("dmxStartAddress", Kind::Int32),
                            },
                            Direction::Read),
                     {"dmxStartAddress"});

inline const Schema kUpdateDmxPersonalityRequest =
    withWholeNumbers(record("UpdateDmxPersonalityRequest",
                            {
                                required("dmxPersonality", Kind::Int32),
                            },
                            Direction::Read),
                     {"dmxPersonality"});

inline const Schema kDeviceDeviceIdIpConfigPost_request =
    record("DeviceDeviceIdIpConfigPost_request",
           {
               required("ipMode", Kind::Text),
               optional("transport", Kind::Text),
               optional("ipAddress", Kind::Text),
               optional("subnetMask", Kind::Text),
               optional("gateway", Kind::Text),
           },
           Direction::Read);

inline const Schema kArtNetPortUpdate =
    withWholeNumbers(record("ArtNetPortUpdate",
                            {
                                required("index", Kind::Int32),
                                optional("universe", Kind::Int32),
                                optional("protocol", Kind::Text),
                                optional("portName", Kind::Text),
                            },
                            Direction::Read),
                     {"index", "universe"});

// ---- bindings, parts before wholes ----

// clang-format off
#define MX_DEVICE_MODEL_BINDINGS(model) \
  model(ActivityLogEntryMetadata, MX_ACTIVITY_LOG_ENTRY_METADATA_MEMBERS) \
  model(ActivityLogEntry, MX_ACTIVITY_LOG_ENTRY_MEMBERS) \
  model(PropertyUpdateOperation, MX_PROPERTY_UPDATE_OPERATION_MEMBERS) \
  model(ProtocolStatus, MX_PROTOCOL_STATUS_MEMBERS) \
  model(Sensor, MX_SENSOR_MEMBERS) \
  model(SlotInfo, MX_SLOT_INFO_MEMBERS) \
  model(DmxPersonality, MX_DMX_PERSONALITY_MEMBERS) \
  model(DeviceNetworkInterface, MX_DEVICE_NETWORK_INTERFACE_MEMBERS) \
  model(Port, MX_PORT_MEMBERS) \
  model(Device, MX_DEVICE_MEMBERS) \
  model(DeviceDetails, MX_DEVICE_DETAILS_MEMBERS) \
  model(CommandResponse, MX_COMMAND_RESPONSE_MEMBERS) \
  model(_device__deviceId__cues_get_200_response, MX_DEVICE_CUES_GET_200_RESPONSE_MEMBERS) \
  model(UpdateDeviceNameRequest, MX_UPDATE_DEVICE_NAME_REQUEST_MEMBERS) \
  model(UpdateDmxStartAddressRequest, MX_UPDATE_DMX_START_ADDRESS_REQUEST_MEMBERS) \
  model(UpdateDmxPersonalityRequest, MX_UPDATE_DMX_PERSONALITY_REQUEST_MEMBERS) \
  model(DeviceDeviceIdIpConfigPost_request, MX_DEVICE_DEVICE_ID_IP_CONFIG_POST_REQUEST_MEMBERS) \
  model(ArtNetPortUpdate, MX_ART_NET_PORT_UPDATE_MEMBERS)
// clang-format on

MX_DEVICE_MODEL_BINDINGS(MX_TEST_MODEL_MEMBERS)

inline const std::vector<Binding>& deviceModelBindings() {
  static const std::vector<Binding> bindings = {MX_DEVICE_MODEL_BINDINGS(MX_TEST_BIND)};
  return bindings;
}

inline const std::vector<EnumerationBinding>& deviceEnumerationBindings() {
  static const std::vector<EnumerationBinding> bindings = {
      bindEnumeration<api::NodeType>(kNodeType),
      bindEnumeration<api::ActivityLogEntryType>(kActivityLogEntryType),
      bindEnumeration<api::ActivityLogEntryPriority>(kActivityLogEntryPriority),
      bindEnumeration<api::DeviceNameProtocol>(kDeviceNameProtocol),
  };
  return bindings;
}

}  // namespace mx::test::model
