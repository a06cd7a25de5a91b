#pragma once

// The runs of members that the device record and the live-data device row hold alike, in the
// same order with the same types: the row's keys are the record's, so a written device reads as
// a row. Each record places the runs among its own members.

#include <cstdint>
#include <string>
#include <vector>

#include "DeviceNetworkInterface.h"
#include "ModelSupport.h"
#include "Port.h"
#include "PropertyUpdateOperation.h"
#include "ProtocolStatus.h"
#include "Sensor.h"

// clang-format off
// From "id" to "manufacturerLabel".
#define MX_DEVICE_ROW_IDENTITY_MEMBERS(required, optional) \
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
  required(std::string, ManufacturerLabel, manufacturerLabel)

// From "ports" to "wrongSubnet".
#define MX_DEVICE_ROW_STATE_MEMBERS(required, optional) \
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
  required(bool, WrongSubnet, wrongSubnet)
// clang-format on
