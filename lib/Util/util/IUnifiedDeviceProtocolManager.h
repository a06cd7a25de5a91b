#pragma once

#include <string>
#include <vector>

#include "DeviceLink.h"
#include "IProtocolManager.h"

// An engine whose devices appear in the unified device graph.
class IUnifiedDeviceProtocolManager : public IProtocolManager {
 public:
  // The parent and child links the engine knows; only Art-Net fills it.
  virtual std::vector<DeviceLink> getDeviceLinks() const = 0;
  // Reserved queries with no use yet: every engine answers false and an empty list.
  virtual bool reservedFlag() const { return false; }
  virtual std::vector<std::string> reservedList() const { return {}; }
};
