#pragma once

// The events a device's activity log records. Every kind begins with the id of the device the
// entry is about; the variant's order is fixed, the logger switches on it.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "DevicePropertyType.h"
#include "JsonValue.h"

struct DeviceDiscoveredEvent {
  std::string deviceId;
};

struct DeviceDisconnectedEvent {
  std::string deviceId;
};

struct DeviceReconnectedEvent {
  std::string deviceId;
};

struct IdentifyEvent {
  std::string deviceId;
  bool active = false;
  std::string requestId;
};

// deviceId is the Art-Net gateway whose chain was reordered.
struct RdmChainReorderedEvent {
  std::string deviceId;
  std::vector<std::string> orderedDeviceIds;
  std::string requestId;
};

struct PropertyChangedEvent {
  std::string deviceId;
  DevicePropertyType property = DevicePropertyType::unknown;
  JsonValue previousValue;
  JsonValue newValue;
  std::string requestId;
};

// A change the server found by itself; an empty summary is generated from the values.
struct PropertyChangeDetectedEvent {
  std::string deviceId;
  DevicePropertyType property = DevicePropertyType::unknown;
  JsonValue previousValue;
  JsonValue newValue;
  std::string summary;
};

struct DeviceRebootedEvent {
  std::string deviceId;
  std::string requestId;
};

struct DeviceFactoryResetEvent {
  std::string deviceId;
  std::string requestId;
};

struct RdmDeviceResetEvent {
  std::string deviceId;
  std::string requestId;
};

struct CueRunEvent {
  std::string deviceId;
  int32_t cueNumber = 0;
  std::string requestId;
};

struct UserPresetLoadedEvent {
  std::string deviceId;
  int32_t presetNumber = 0;
  std::string requestId;
};

struct FactoryPresetLoadedEvent {
  std::string deviceId;
  int32_t presetIndex = 0;
  std::string requestId;
};

struct FirmwareUpdatedEvent {
  std::string deviceId;
  std::string fileName;
  std::string requestId;
};

struct WebInterfaceUpdatedEvent {
  std::string deviceId;
  std::string fileName;
  std::string requestId;
};

// reason: "timeout" or another failure word.
struct PropertyChangeFailedEvent {
  std::string deviceId;
  DevicePropertyType property = DevicePropertyType::unknown;
  std::string summary;
  std::string details;
  std::string requestId;
  std::string reason;
};

using DeviceActivityEvent =
    std::variant<DeviceDiscoveredEvent, DeviceDisconnectedEvent, DeviceReconnectedEvent,
                 IdentifyEvent, RdmChainReorderedEvent, PropertyChangedEvent,
                 PropertyChangeDetectedEvent, DeviceRebootedEvent, DeviceFactoryResetEvent,
                 RdmDeviceResetEvent, CueRunEvent, UserPresetLoadedEvent, FactoryPresetLoadedEvent,
                 FirmwareUpdatedEvent, WebInterfaceUpdatedEvent, PropertyChangeFailedEvent>;
