#pragma once

#include <string>
#include <vector>

#include "ActivityLogEntry.h"

class IActivityLogRepository {
 public:
  virtual ~IActivityLogRepository() = default;
  // Stores one entry under the rig; false (logged) when the row was not written, and for an
  // empty rig id.
  virtual bool insert(const std::string& rigId, const ActivityLogEntry& entry) = 0;
  // The rig's entries of one device, newest first (ties: the later stored first).
  virtual std::vector<ActivityLogEntry> getEntriesForDevice(const std::string& rigId,
                                                            const std::string& deviceId) = 0;
};
