/*
 * Describes the JSON form of the live-data records as tables of keys, kinds and requiredness, and
 * ties them to the API types so that tests can compare real reads and writes with the tables. A
 * table refers to the tables of its nested records by address, so parts are declared above the
 * wholes that use them. The device row is not written out but built from the device's table when
 * the program starts. One macro list names the bound records and is expanded twice, first for
 * their members and then for the vector that liveModelBindings() returns.
 */
#pragma once

// Schema tables of the network side's records (chains, groups, host interfaces, protocol colours,
// errors and modes, discovery, sensor polling, external controllers, port conflicts, client
// settings, the live metadata, the device row, the live-data document and its envelope, the
// confirmation reply and the Tolvex summary), with their bindings.
//
// The device row's table is taken from the device record's, key by key, so the two cannot drift:
// a written device reads as a row.

#include <stdexcept>
#include <string>
#include <vector>

#include "DeviceModelSchemas.h"
#include "LiveDataResponse.h"
#include "MessageStatusResponse.h"
#include "ModelBinding.h"
#include "ModelSchema.h"
#include "RdmDeviceChain.h"
#include "TolvexModelSchemas.h"

namespace mx::test::model {

// ---- enumerations ----

inline const Schema kServerStatus =
    enumeration("ServerStatus::eServerStatus",
                {"INVALID_VALUE_OPENAPI_GENERATED", "IDLE", "STARTING", "RESETTING", "RUNNING"});
// Strict means that a text other than active, passive or disabled is refused on reading, in exact
// case. The first text is what value 0 is written as, and it is refused too, so a state whose mode
// was never set can be written but not read back.
inline const Schema kProtocolMode =
    strictEnumeration("ProtocolMode::eProtocolMode",
                      {"INVALID_VALUE_OPENAPI_GENERATED", "active", "passive", "disabled"});

// ---- network, group and chain records ----

inline const Schema kRdmDeviceChain = record("RdmDeviceChain",
                                             {
                                                 required("artnetDeviceId", Kind::Text),
                                                 required("portIndex", Kind::Double),
                                                 required("rdmDeviceIds", Kind::List, &kTextItems),
                                             },
                                             Direction::Read);

// The two id lists are separate required keys: a group that has deviceIds but lacks
// stableDeviceIds is refused with key 'stableDeviceIds' not found. The counts are 32-bit integers,
// so 2.9 is read as 2 and true as 1. The colour alone may be absent.
inline const Schema kDeviceGroup =
    record("DeviceGroup", {
                              required("id", Kind::Text),
                              required("name", Kind::Text),
                              required("deviceIds", Kind::List, &kTextItems),
                              required("stableDeviceIds", Kind::List, &kTextItems),
                              required("presentCount", Kind::Int32),
                              required("missingCount", Kind::Int32),
                              optional("color", Kind::Text),
                          });

// devicesFound is a floating key although it holds a count, so 3 is written as 3.0 and a default
// interface writes 0.0, while index writes a plain 0. Changing the kind would change the text that
// clients receive. The addresses are plain texts whose form the table does not check.
inline const Schema kHostNetworkInterface =
    record("HostNetworkInterface", {
                                       required("index", Kind::Int32),
                                       required("name", Kind::Text),
                                       required("macAddress", Kind::Text),
                                       required("ipv4Address", Kind::Text),
                                       required("ipv6Address", Kind::Text),
                                       required("ipv4NetMask", Kind::Text),
                                       required("ipv6NetMask", Kind::Text),
                                       required("ipv4Gateway", Kind::Text),
                                       required("ipv6Gateway", Kind::Text),
                                       required("isEnabled", Kind::Boolean),
                                       required("devicesFound", Kind::Double),
                                   });

// All keys are required, and the live metadata lists these records under protocols, so one colour
// without its order makes the whole metadata unreadable.
inline const Schema kProtocolColor = record("ProtocolColor", {
                                                                 required("name", Kind::Text),
                                                                 required("color", Kind::Text),
                                                                 required("order", Kind::Int32),
                                                             });

// The timestamp is held to be a text, with no check of its form. An error that lacks it refuses
// the metadata that lists it, with key 'timestamp' not found.
inline const Schema kProtocolError = record("ProtocolError", {
                                                                 required("id", Kind::Text),
                                                                 required("protocol", Kind::Text),
                                                                 required("message", Kind::Text),
                                                                 required("timestamp", Kind::Text),
                                                             });

// ---- protocol, discovery, controller and client settings ----

inline const Schema kProtocolModeState =
    record("ProtocolModeState", {
                                    required("name", Kind::Text),
                                    required("mode", Kind::Enumeration, &kProtocolMode),
                                });

// signet is a free-form map: it must be an object, but its content is not described here and is
// kept as it came, null members included. An empty object counts as set and is written back as {},
// while a list is refused.
inline const Schema kDiscoverySettings =
    record("DiscoverySettings", {
                                    required("startupDurationSeconds", Kind::Int32),
                                    optional("isDiscovering", Kind::Boolean),
                                    optional("signet", Kind::Map),
                                });

// An optional key stands between two required ones, and the table asks for RecordOrder. The same
// holds for the live metadata and the device row; tables whose required keys all come first leave
// the order at its default. Keep the argument when adding keys, since the order decides which
// missing key is reported.
inline const Schema kSensorPollingSettings =
    record("SensorPollingSettings",
           {
               required("mode", Kind::Text),
               optional("intervalSeconds", Kind::Int32),
               required("allowPassiveTransport", Kind::Boolean),
           },
           Direction::ReadAndWrite, ReadOrder::RecordOrder);

// The age needs 64 bits: a 32-bit count of milliseconds ends at 2147483647, which is under 25
// days. The wider kind also reads differently, since it refuses true, which a 32-bit key takes as
// 1, and refuses 1e300 as out of range.
inline const Schema kExternalControllerProtocolStatus =
    record("ExternalControllerProtocolStatus", {
                                                   required("active", Kind::Boolean),
                                                   required("lastSeenMsAgo", Kind::Int64),
                                                   required("sourceIps", Kind::List, &kTextItems),
                                               });

// Both protocols share one table and both are required, so a status with artNet alone is refused
// for llrp. By then hasAny and artNet have been read, so the order of these fields shows in a
// partly filled object.
inline const Schema kExternalControllersStatus =
    record("ExternalControllersStatus",
           {
               required("hasAny", Kind::Boolean),
               required("artNet", Kind::Record, &kExternalControllerProtocolStatus),
               required("llrp", Kind::Record, &kExternalControllerProtocolStatus),
           });

// The port is a number and not a text: "6454" is refused, while true is taken as 1 by the rule for
// 32-bit integers.
inline const Schema kPortConflict = record("PortConflict", {
                                                               required("id", Kind::Text),
                                                               required("port", Kind::Int32),
                                                               required("protocol", Kind::Text),
                                                               required("timestamp", Kind::Text),
                                                           });

// No key is required, so an empty object is valid settings. A key that is present must still have
// its kind: hideController given as "yes" refuses the whole live-data document. The spacings are
// floating, so 120 is written as 120.0.
inline const Schema kClientSettings =
    record("ClientSettings", {
                                 optional("layoutDirection", Kind::Text),
                                 optional("horizontalSpacing", Kind::Double),
                                 optional("verticalSpacing", Kind::Double),
                                 optional("edgeStyle", Kind::Text),
                                 optional("hideController", Kind::Boolean),
                                 optional("showExternalControllerNotification", Kind::Boolean),
                                 optional("skipMainMenu", Kind::Boolean),
                             });

// ---- the live metadata ----

inline const Schema kLiveMetadata =
    record("LiveMetadata",
           {
               required("isValidGraph", Kind::Boolean),
               required("protocols", Kind::List, &kProtocolColor),
               optional("externalControllers", Kind::Record, &kExternalControllersStatus),
               required("protocolModes", Kind::List, &kProtocolModeState),
               required("discovery", Kind::Record, &kDiscoverySettings),
               optional("sensorPolling", Kind::Record, &kSensorPollingSettings),
               optional("tolvexEnumDictionaries", Kind::Map),
               optional("protocolErrors", Kind::List, &kProtocolError),
               optional("portConflicts", Kind::List, &kPortConflict),
           },
           Direction::ReadAndWrite, ReadOrder::RecordOrder);

// ---- the Tolvex summary and the device row ----

inline const Schema kTolvexSummary =
    record("TolvexSummary", {
                                optional("firmwareVersion", Kind::Text),
                                optional("webVersion", Kind::Text),
                                optional("latestFirmwareVersion", Kind::Text),
                                optional("latestWebVersion", Kind::Text),
                                optional("hasUpgradeAvailable", Kind::Boolean),
                                optional("onTime", Kind::Text),
                                optional("httpPort", Kind::Int32),
                                optional("apiBasePath", Kind::Text),
                                optional("status", Kind::Text),
                            });

// The row's 42 keys in its own order, each with the device record's requiredness and kind; the
// row carries the Tolvex summary where the device carries the full Tolvex block.
inline const std::vector<std::string> kDeviceSummaryKeys = {
    "id",
    "stableId",
    "rdmUid",
    "deviceName",
    "rdmDeviceLabel",
    "artnetLongName",
    "ipConfig",
    "dhcpCapable",
    "ipAddress",
    "subnetMask",
    "defaultGateway",
    "dmxUniverse",
    "dmxAddress",
    "macAddress",
    "identifying",
    "readOnly",
    "position",
    "modelDescription",
    "modelId",
    "manufacturerLabel",
    "softwareLabel",
    "productCategory",
    "productDetails",
    "dmxFootprint",
    "dmxPersonalityLabel",
    "dmxPersonalityIndex",
    "dmxPersonalityCount",
    "dmxPersonalities",
    "nodeType",
    "ports",
    "sensors",
    "networkInterfaces",
    "primaryInterfaceId",
    "connectionStatus",
    "protocols",
    "limitedRdm",
    "lastSeen",
    "lastPolled",
    "updates",
    "isTolvex",
    "wrongSubnet",
    "tolvexInfo",
};

// Takes the fields in the order of kDeviceSummaryKeys, not in the device's order, and leaves out
// the device keys that are not listed. Kind and requiredness come along with the copied field, so
// a change to the device's table reaches the row by itself.
inline Schema rowOf(const Schema& device) {
  std::vector<Field> fields;
  for (const std::string& key : kDeviceSummaryKeys) {
    const Field* field = device.find(key);
    // A listed key that the device no longer has throws while kDeviceSummary is being initialised.
    // No test can catch that, so the program ends at start-up instead of running with a shorter
    // row.
    if (field == nullptr) throw std::logic_error("the device record has no key " + key);
    fields.push_back(*field);
    // The change is made on the row's own copy, so the device's table keeps its full block. Kind
    // and requiredness stay as they were and only the table of the nested record differs. That is
    // why a full block without summary keys reads as an empty summary.
    if (key == "tolvexInfo") fields.back().element = &kTolvexSummary;
  }
  // The fields are moved because the local vector is not needed again. The order given to record
  // is the one the loop built.
  return record("DeviceSummary", std::move(fields), Direction::ReadAndWrite,
                ReadOrder::RecordOrder);
}

// rowOf reads the content of kDevice, not just its address, so kDevice must be initialised first.
// Its definition in a header included above gives that order, and kTolvexSummary is likewise
// defined before this line.
inline const Schema kDeviceSummary = rowOf(kDevice);

// ---- the live-data document, its envelope and the confirmation reply ----

inline const Schema kLiveData =
    record("LiveData", {
                           required("devices", Kind::List, &kDeviceSummary),
                           required("disconnected", Kind::List, &kDeviceSummary),
                           required("networkInterfaces", Kind::List, &kHostNetworkInterface),
                           required("metadata", Kind::Record, &kLiveMetadata),
                           optional("settings", Kind::Record, &kClientSettings),
                           optional("groups", Kind::List, &kDeviceGroup),
                       });

// The envelope is written and not read. As all keys are optional, a default response writes {},
// and an idle one can carry a status and a session id without data. The status is written as a
// bare text such as "IDLE", not as an object.
inline const Schema kLiveDataResponse =
    record("LiveDataResponse",
           {
               optional("data", Kind::Record, &kLiveData),
               optional("status", Kind::Enumeration, &kServerStatus),
               optional("sessionId", Kind::Text),
           },
           Direction::Write);

// Both keys are required, so a default reply still writes them with empty texts, unlike the
// envelope above. The status here is plain text and is not held to the names of the server status.
inline const Schema kMessageStatusResponse = record("MessageStatusResponse",
                                                    {
                                                        required("message", Kind::Text),
                                                        required("status", Kind::Text),
                                                    },
                                                    Direction::Write);

// ---- bindings, parts before wholes ----

// clang-format off
#define MX_LIVE_MODEL_BINDINGS(model) \
  model(RdmDeviceChain, MX_RDM_DEVICE_CHAIN_MEMBERS) \
  model(DeviceGroup, MX_DEVICE_GROUP_MEMBERS) \
  model(HostNetworkInterface, MX_HOST_NETWORK_INTERFACE_MEMBERS) \
  model(ProtocolColor, MX_PROTOCOL_COLOR_MEMBERS) \
  model(ProtocolError, MX_PROTOCOL_ERROR_MEMBERS) \
  model(ProtocolModeState, MX_PROTOCOL_MODE_STATE_MEMBERS) \
  model(DiscoverySettings, MX_DISCOVERY_SETTINGS_MEMBERS) \
  model(SensorPollingSettings, MX_SENSOR_POLLING_SETTINGS_MEMBERS) \
  model(ExternalControllerProtocolStatus, MX_EXTERNAL_CONTROLLER_PROTOCOL_STATUS_MEMBERS) \
  model(ExternalControllersStatus, MX_EXTERNAL_CONTROLLERS_STATUS_MEMBERS) \
  model(PortConflict, MX_PORT_CONFLICT_MEMBERS) \
  model(ClientSettings, MX_CLIENT_SETTINGS_MEMBERS) \
  model(LiveMetadata, MX_LIVE_METADATA_MEMBERS) \
  model(TolvexSummary, MX_TOLVEX_SUMMARY_MEMBERS) \
  model(DeviceSummary, MX_DEVICE_SUMMARY_MEMBERS) \
  model(LiveData, MX_LIVE_DATA_MEMBERS) \
  model(LiveDataResponse, MX_LIVE_DATA_RESPONSE_MEMBERS) \
  model(MessageStatusResponse, MX_MESSAGE_STATUS_RESPONSE_MEMBERS)
// clang-format on

MX_LIVE_MODEL_BINDINGS(MX_TEST_MODEL_MEMBERS)

inline const std::vector<Binding>& liveModelBindings() {
  // The list is expanded here with MX_TEST_BIND to build the entries in the order of the list. The
  // vector is built on the first call and stays in place afterwards, so references to its elements
  // remain valid between calls. A record needs its line in the macro list to be found by name or
  // swept by the tests.
  static const std::vector<Binding> bindings = {MX_LIVE_MODEL_BINDINGS(MX_TEST_BIND)};
  return bindings;
}

// An enumeration has no keys, so it is bound apart from the records, and the sweeps over
// liveModelBindings() do not reach it directly. It needs tests of its own for its texts and
// numbers.
inline const EnumerationBinding& protocolModeBinding() {
  // The binding is made once, on the first call, from the API type and the strict table, and later
  // calls return the same object.
  static const EnumerationBinding binding = bindEnumeration<api::ProtocolMode>(kProtocolMode);
  return binding;
}

}  // namespace mx::test::model
