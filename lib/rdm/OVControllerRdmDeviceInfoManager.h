#pragma once

#include "RdmDeviceInfoManager.h"

// The controller's RDM device table; simulated responders use the plain table.
class OVControllerRdmDeviceInfoManager : public RdmDeviceInfoManager {
 public:
  using RdmDeviceInfoManager::RdmDeviceInfoManager;
};
