#pragma once

// Which RDM transports to try, in order, for one device model.

#include <optional>
#include <vector>

#include "RdmFrame.h"

class UnifiedDevice;
class RdmDeviceInfoManager;

class IDeviceProfileRegistry {
 public:
  virtual ~IDeviceProfileRegistry() = default;
  // The order of the best-matching profile; nothing when no profile matches.
  virtual std::optional<std::vector<RdmTransport>> lookup(const UnifiedDevice& device,
                                                          RdmDeviceInfoManager& rdmTable) = 0;
};
