#pragma once

// The device activity feed's intake: one typed event per thing a user or the system did to a
// device. Every kind carries the device id first and the request id last; the logger turns an
// event into a stored activity entry.

#include <cstdint>
#include <string>
#include <variant>

#include "DevicePropertyType.h"
#include "JsonValue.h"

namespace activity {

// Kinds the device view model makes; only their identity is needed here so far.
struct DeviceDiscoveredActivity {
  std::string deviceId;
  std::string requestId;
};
struct DeviceDisconnectedActivity {
  std::string deviceId;
  std::string requestId;
};
struct DeviceReconnectedActivity {
  std::string deviceId;
  std::string requestId;
};
struct IdentifyActivity {
  std::string deviceId;
  bool on = false;
  std::string requestId;
};
struct RdmChainReorderedActivity {
  std::string deviceId;
  std::string requestId;
};
struct PropertyChangedActivity {
  std::string deviceId;
  DevicePropertyType property = DevicePropertyType::unknown;
  JsonValue previousValue;
  JsonValue newValue;
  std::string requestId;
};
struct SystemPropertyChangedActivity {
  std::string deviceId;
  std::string requestId;
};
struct RebootActivity {
  std::string deviceId;
  std::string requestId;
};
struct FactoryResetActivity {
  std::string deviceId;
  std::string requestId;
};
struct RdmResetActivity {
  std::string deviceId;
  std::string requestId;
};
struct CueRunActivity {
  std::string deviceId;
  int32_t cueNumber = 0;
  std::string requestId;
};
struct UserPresetLoadedActivity {
  std::string deviceId;
  int32_t presetNumber = 0;
  std::string requestId;
};
struct FactoryPresetLoadedActivity {
  std::string deviceId;
  int32_t presetIndex = 0;
  std::string requestId;
};
struct FirmwareUpdatedActivity {
  std::string deviceId;
  std::string fileName;
  std::string requestId;
};
struct WebInterfaceUpdatedActivity {
  std::string deviceId;
  std::string fileName;
  std::string requestId;
};
struct CommandFailedActivity {
  std::string deviceId;
  DevicePropertyType property = DevicePropertyType::unknown;
  std::string title;
  std::string message;
  std::string requestId;
  std::string outcome;  // "failure" or "timeout"
};

}  // namespace activity

using ActivityEvent =
    std::variant<activity::DeviceDiscoveredActivity, activity::DeviceDisconnectedActivity,
                 activity::DeviceReconnectedActivity, activity::IdentifyActivity,
                 activity::RdmChainReorderedActivity, activity::PropertyChangedActivity,
                 activity::SystemPropertyChangedActivity, activity::RebootActivity,
                 activity::FactoryResetActivity, activity::RdmResetActivity,
                 activity::CueRunActivity, activity::UserPresetLoadedActivity,
                 activity::FactoryPresetLoadedActivity, activity::FirmwareUpdatedActivity,
                 activity::WebInterfaceUpdatedActivity, activity::CommandFailedActivity>;

class IDeviceActivityLogger {
 public:
  virtual ~IDeviceActivityLogger() = default;
  virtual void onEvent(ActivityEvent event) = 0;
};
