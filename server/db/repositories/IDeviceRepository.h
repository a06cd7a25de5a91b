#pragma once

#include <string>
#include <vector>

#include "StoredDevice.h"

class IDeviceRepository {
 public:
  virtual ~IDeviceRepository() = default;
  // Empty rig id: true, no devices. Else the rig's devices not marked deleted, in the order
  // they were first stored; unreadable rows are skipped with a warning. False on a store error.
  virtual bool loadDevices(const std::string& rigId, std::vector<StoredDevice>& devices) = 0;
  // Marks every stored device of the rig deleted; an upsert revives it.
  virtual bool markDevicesDeleted(const std::string& rigId) = 0;
  // Inserts or updates the rig's devices by id in one transaction.
  virtual bool upsertDevices(const std::string& rigId,
                             const std::vector<StoredDevice>& devices) = 0;
};
