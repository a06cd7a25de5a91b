#pragma once

// The API device record: every field the REST and WebSocket API shows of a device. Its keys and
// JSON types are those of the live-data device row, plus the optional detail members and the full
// Tolvex block, so a written device reads as a row. Read in record order, like the row.

#include <cstdint>
#include <string>
#include <vector>

#include "DeviceNetworkInterface.h"
#include "DmxPersonality.h"
#include "ModelSupport.h"
#include "NodeType.h"
#include "Port.h"
#include "PropertyUpdateOperation.h"
#include "ProtocolStatus.h"
#include "Sensor.h"
#include "SlotInfo.h"
#include "TolvexInfo.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_DEVICE_MEMBERS(required, optional) \
  required(std::string, Id, id) \
  optional(std::string, StableId, stableId) \
  required(std::string, RdmUid, rdmUid) \
  required(std::string, DeviceName, deviceName) \
  required(std::string, RdmDeviceLabel, rdmDeviceLabel) \
  required(std::string, ArtnetLongName, artnetLongName) \
  required(std::string, IpConfig, ipConfig) \
  required(bool, DhcpCapable, dhcpCapable) \
  required(std::string, IpAddress, ipAddress) \
  required(std::string, SubnetMask, subnetMask) \
  optional(std::string, DefaultGateway, defaultGateway) \
  required(int32_t, DmxUniverse, dmxUniverse) \
  optional(int32_t, DmxAddress, dmxAddress) \
  required(std::string, MacAddress, macAddress) \
  required(bool, Identifying, identifying) \
  required(bool, ReadOnly, readOnly) \
  required(int32_t, Position, position) \
  required(std::string, ModelDescription, modelDescription) \
  required(std::string, ModelId, modelId) \
  required(std::string, ManufacturerLabel, manufacturerLabel) \
  optional(int32_t, DmxFootprint, dmxFootprint) \
  required(std::string, DmxPersonalityLabel, dmxPersonalityLabel) \
  required(double, DmxPersonalityIndex, dmxPersonalityIndex) \
  optional(int32_t, DmxPersonalityCount, dmxPersonalityCount) \
  optional(std::vector<DmxPersonality>, DmxPersonalities, dmxPersonalities) \
  optional(std::vector<SlotInfo>, Slots, slots) \
  optional(int32_t, SubDeviceCount, subDeviceCount) \
  optional(int32_t, SensorCount, sensorCount) \
  required(std::string, SoftwareLabel, softwareLabel) \
  optional(std::string, ProductCategory, productCategory) \
  optional(std::vector<std::string>, ProductDetails, productDetails) \
  optional(std::vector<std::string>, AvailableLanguages, availableLanguages) \
  optional(std::string, BootSoftwareVersion, bootSoftwareVersion) \
  optional(bool, FactoryDefaults, factoryDefaults) \
  optional(int32_t, DeviceHours, deviceHours) \
  optional(int32_t, LampHours, lampHours) \
  optional(int32_t, LampStrikes, lampStrikes) \
  optional(int32_t, LampState, lampState) \
  optional(int32_t, LampOnMode, lampOnMode) \
  optional(int32_t, DevicePowerCycles, devicePowerCycles) \
  required(NodeType, NodeType, nodeType) \
  optional(JsonMap, RdmDeviceMap, rdmDeviceMap) \
  required(std::vector<Port>, Ports, ports) \
  optional(std::vector<Sensor>, Sensors, sensors) \
  required(std::vector<DeviceNetworkInterface>, NetworkInterfaces, networkInterfaces) \
  optional(int32_t, PrimaryInterfaceId, primaryInterfaceId) \
  required(std::string, ConnectionStatus, connectionStatus) \
  required(std::vector<ProtocolStatus>, Protocols, protocols) \
  optional(bool, LimitedRdm, limitedRdm) \
  required(std::string, LastSeen, lastSeen) \
  required(std::string, LastPolled, lastPolled) \
  required(std::vector<PropertyUpdateOperation>, Updates, updates) \
  required(bool, IsTolvex, isTolvex) \
  required(bool, WrongSubnet, wrongSubnet) \
  optional(TolvexInfo, TolvexInfo, tolvexInfo)
// clang-format on

class Device {
 public:
  // primaryInterfaceId is -1, not 0, while no interface is known.
  Device();
  MX_MODEL_RECORD(Device, MX_DEVICE_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(Device)

}  // namespace org::openapitools::server::model
