#pragma once

// What changed on a device between two refreshes, as activity events and their texts.

#include <string>
#include <string_view>

#include "IDeviceActivityLogger.h"

class UIDevice;

struct ProtocolChange {
  std::string protocol;
  std::string previousState;  // empty when the protocol was absent
  std::string currentState;   // empty when it is absent now
  bool operator==(const ProtocolChange&) const = default;
};

// Up to three detected-change events (IP address, IP mode, protocol states), in that order.
void logDeviceChanges(IDeviceActivityLogger& logger, const UIDevice& before, const UIDevice& after,
                      const std::string& id);

std::string describeProtocolChanges(const UIDevice& before, const UIDevice& after);
std::string formatProtocolChange(const ProtocolChange& change);
std::string protocolDisplayName(std::string_view protocol);
