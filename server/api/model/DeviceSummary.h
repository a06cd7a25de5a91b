#pragma once

// One device row of the live-data document. Its keys are a subset of the device record's, with
// the same JSON kinds, so a written device reads as a row; the keys a row does not name (the
// detail members among them) are dropped by the reader. Read in record order.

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
#include "TolvexSummary.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_DEVICE_SUMMARY_MEMBERS(required, optional) \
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
  required(std::string, SoftwareLabel, softwareLabel) \
  optional(std::string, ProductCategory, productCategory) \
  optional(std::vector<std::string>, ProductDetails, productDetails) \
  optional(int32_t, DmxFootprint, dmxFootprint) \
  required(std::string, DmxPersonalityLabel, dmxPersonalityLabel) \
  required(double, DmxPersonalityIndex, dmxPersonalityIndex) \
  optional(int32_t, DmxPersonalityCount, dmxPersonalityCount) \
  optional(std::vector<DmxPersonality>, DmxPersonalities, dmxPersonalities) \
  required(NodeType, NodeType, nodeType) \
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
  optional(TolvexSummary, TolvexInfo, tolvexInfo)
// clang-format on

class DeviceSummary {
 public:
  // primaryInterfaceId is -1, not 0, while no interface is known.
  DeviceSummary();
  MX_MODEL_RECORD(DeviceSummary, MX_DEVICE_SUMMARY_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(DeviceSummary)

}  // namespace org::openapitools::server::model
