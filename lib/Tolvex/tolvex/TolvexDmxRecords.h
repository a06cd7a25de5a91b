#pragma once

// A Tolvex node's DMX side: DMX ports, network inputs, the merger, output ports with their
// common source, and remote inputs.
//
// DmxPort and DmxInput have two sets of defaults on purpose: a record made here (a new port the
// user configures) holds the "new record" values, while a page element without a member reads
// as the node's page default (universe 0, not 1). The other records hold their page defaults.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace tolvex {

// One element of "/DMXPorts.json"; `status` and `deviceCount` come from "/DMXPortsGet.json".
struct DmxPort {
  std::string label;
  uint16_t universe = 1;
  uint8_t mode = 0;
  uint16_t sendValue = 255;
  uint8_t cueResend = 1;
  uint8_t protocol = 0;
  uint8_t framerate = 0;
  uint8_t rdm = 0;
  uint8_t mergeMode = 0;
  uint16_t mergeUniverse = 1;
  uint16_t resendUniverse = 1;
  uint8_t resendProtocol = 2;  // 2 is none
  uint8_t clonePort = 0;
  uint16_t priority = 100;
  uint8_t signalLossAct = 0;
  uint16_t rangeFrom = 1;
  uint16_t rangeTo = 512;
  uint16_t offsetAddr = 1;
  uint8_t source = 0;
  uint8_t emergencyMode = 0;
  uint8_t emergencyLevel = 255;
  int32_t status = -1;       // -1 while unknown
  int32_t deviceCount = -1;  // -1 while unknown
  bool operator==(const DmxPort&) const = default;
};

// One element of "/DMXInputab.json" (or "/DMXInputAB.json" on the Pellow model).
struct DmxInput {
  std::string label;
  uint8_t mode = 0;
  uint16_t priority = 100;
  uint8_t signalLossAct = 0;
  uint8_t source = 0;
  uint16_t sendValue = 255;
  uint16_t universe = 1;
  uint8_t protocol = 0;
  uint8_t framerate = 0;
  uint8_t rdm = 0;
  uint8_t mergeMode = 0;
  uint16_t mergeUniverse = 1;
  uint8_t mergeProtocol = 0;
  uint16_t offsetAddr = 1;
  uint16_t rangeFrom = 1;
  uint16_t rangeTo = 512;
  bool operator==(const DmxInput&) const = default;
};

// "/DMXInputMerger.json"
struct DmxMerge {
  uint8_t mergeMode = 0;
  uint16_t backupTime = 0;
  uint16_t restoreTime = 0;
  uint8_t frameRate = 0;
  uint16_t offsetAddr = 1;
  uint16_t rangeFrom = 1;
  uint16_t rangeTo = 512;
  bool operator==(const DmxMerge&) const = default;
};

// One element of "/OutputPorts.json"
struct OutputPort {
  uint8_t mode = 0;
  uint8_t sendValue = 0;  // 8 bits here, unlike the DMX records
  uint16_t dmxAddress = 1;
  uint8_t defaultLevel = 0;
  uint8_t limitLevel = 100;
  uint8_t emergencyMode = 0;
  uint8_t emergencyLevel = 0;
  uint8_t curveMode = 0;
  bool operator==(const OutputPort&) const = default;
};

// "/OutputSource.json": one source feeds every output port.
struct OutputSource {
  uint8_t protocol = 0;
  uint16_t universe = 0;
  bool operator==(const OutputSource&) const = default;
};

// One element of "/RemoteInputs.json"
struct RemoteInput {
  uint16_t index = 0;  // place in the page's list, from 0
  uint8_t actionEvent = 0;
  uint16_t actionCueNum = 0;
  uint8_t actionCueMode = 0;
  uint16_t actionPresetNum = 0;
  uint16_t actionUserPresetNum = 0;
  uint16_t actionSendValue = 0;
  uint16_t actionSendLevel = 0;
  uint8_t triggerSource = 0;
  uint8_t sourcePortNum = 0;
  uint8_t sourcePort = 0;
  uint16_t sourceAddress = 0;
  uint16_t sourceArtNetUniverse = 0;
  uint16_t sourceSacnUniverse = 0;
  uint16_t sourceUniverse = 0;
  // Not on the page: set for the model whose remote inputs take a send level.
  bool sendLevelMode = false;
  bool operator==(const RemoteInput&) const = default;
};

// "/RemoteInputsSetting.json"
struct RemoteInputSettings {
  uint8_t inputPriority = 0;
  bool operator==(const RemoteInputSettings&) const = default;
};

// Reading steps from one page value (see TolvexDeviceRecords.h); the list position of a remote
// input is set by its page operation.
void from_json(const nlohmann::json& value, DmxPort& record);
void from_json(const nlohmann::json& value, DmxInput& record);
void from_json(const nlohmann::json& value, DmxMerge& record);
void from_json(const nlohmann::json& value, OutputPort& record);
void from_json(const nlohmann::json& value, OutputSource& record);
void from_json(const nlohmann::json& value, RemoteInput& record);
void from_json(const nlohmann::json& value, RemoteInputSettings& record);

}  // namespace tolvex
