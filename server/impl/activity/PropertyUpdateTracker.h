#pragma once

// The record of every request that changes a device, and the system's table of device
// properties. So far only the property names are here.

#include <string_view>

#include "DevicePropertyType.h"

class PropertyUpdateTracker {
 public:
  // The text form used in logs, audit lines, activity entries and published events;
  // "unknown" for a value outside the table.
  static std::string_view propertyName(DevicePropertyType property);
};
