#pragma once

// Turns each activity event into one stored entry of the device's activity log.

#include <chrono>
#include <functional>
#include <string>

#include "ActivityLogEntry.h"
#include "IActivityLogRepository.h"
#include "IDeviceActivityLogger.h"

class UIDevice;

class DeviceActivityLogger : public IDeviceActivityLogger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using RigIdSource = std::function<std::string()>;

  // The repository outlives the logger. Empty clock: the system clock; empty rig source: the
  // log session's active rig.
  explicit DeviceActivityLogger(IActivityLogRepository& repository, Clock clock = {},
                                RigIdSource activeRigId = {});

  void onEvent(DeviceActivityEvent event) override;

  // Stores the entry; a refused insert is logged and the entry dropped.
  void persistLogEntry(const ActivityLogEntry& entry);

  // The entry an event becomes (id and timestamp included), without storing it.
  ActivityLogEntry buildEntry(const DeviceActivityEvent& event) const;

  // The changes a refresh found on a device seen again, through onEvent.
  void logDeviceChanges(const UIDevice& before, const UIDevice& after, const std::string& id);

 private:
  IActivityLogRepository* repository_;
  Clock clock_;
  RigIdSource activeRigId_;
};
