#pragma once

// What a Tolvex node says about itself: its index page, IP configuration, general settings and
// identify state. Plain values; a record built without a page holds the page defaults.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace tolvex {

// "/index.json"
struct DeviceIndex {
  std::string firmwareVersion;
  std::string bootVersion;
  std::string webVersion;  // "WebVer", else "DisplayVer"
  std::string macAddress;  // as the node writes it
  std::string rdmUid;      // as the node writes it
  std::string onTime;
  bool operator==(const DeviceIndex&) const = default;
};

// "/IP.json"; addresses dotted, without leading zeros.
struct IpConfig {
  std::string ipAddress;
  std::string netmask;
  std::string gateway;
  bool dhcp = false;  // the node's address mode 0; every other mode is a static address
  bool operator==(const IpConfig&) const = default;
};

// "/Setting.json"
struct DeviceSettings {
  std::string deviceName;
  std::string deviceType;  // "TOLVEX Pellow" marks the Pellow model
  uint16_t deviceId = 0;
  uint8_t displayTimeout = 1;
  uint8_t displayBrightness = 5;
  uint8_t ledBrightness = 6;
  uint8_t homeScreenMode = 1;
  uint8_t globalRdmMode = 1;
  uint8_t pinMode = 1;
  uint16_t pinNumber = 0;
  uint8_t universeMode = 1;
  uint8_t artNetSyncMaster = 0;
  uint8_t sacnSyncMaster = 0;
  uint8_t signalLossMode = 0;
  uint16_t signalLossHoldTime = 0;
  uint16_t signalLossCueNumber = 0;
  uint16_t signalLossFadeTime = 5;
  uint8_t startupMode = 0;
  uint16_t startupCueNumber = 1;
  bool operator==(const DeviceSettings&) const = default;
};

// "/Identify.json": 0 idle, 2 while the node identifies.
struct IdentifyState {
  uint8_t identifyStatus = 0;
  bool operator==(const IdentifyState&) const = default;
};

// Reading steps from one page value: each starts the record from its page defaults and reads
// the members in the node's order. They throw the JSON library's errors (or std::out_of_range
// for a number no integer can hold) on a member of the wrong kind; the page operations of
// TolvexJsonParser catch them.
void from_json(const nlohmann::json& value, DeviceIndex& record);
void from_json(const nlohmann::json& value, IpConfig& record);
void from_json(const nlohmann::json& value, DeviceSettings& record);
// Never throws: a status it cannot read is 0.
void from_json(const nlohmann::json& value, IdentifyState& record);

}  // namespace tolvex
