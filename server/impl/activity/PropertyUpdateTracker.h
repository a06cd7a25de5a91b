#pragma once

// The record of every request that changes a device, learnt by observing the command
// coordinator; it writes the audit line and activity entries of finished requests and
// publishes their progress. Also the system's table of device properties.
//
// Lock order: the coordinator's mutex, then the tracker's; the audit log, the activity
// logger and the publisher are called with the tracker's mutex released.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "DevicePropertyType.h"
#include "ICommandObserver.h"

class CommandAuditLog;
class IDeviceActivityLogger;
class IDeviceRegistry;
class IDeviceUpdateEventPublisher;

struct PropertyFieldResult {
  std::string name;
  RequestStatus outcome = RequestStatus::Succeeded;
  std::string message;
  friend bool operator==(const PropertyFieldResult&, const PropertyFieldResult&) = default;
};

struct PropertyUpdateRecord {
  std::string requestId;
  std::string commandId;  // the first command of the request that started
  std::string deviceId;
  DevicePropertyType property = DevicePropertyType::unknown;
  std::string event;
  std::string status;                                // "started", a stage word, "completed"
  RequestStatus outcome = RequestStatus::Succeeded;  // meaningful once completed
  std::vector<PropertyFieldResult> fields;           // in finishing order
  std::string message;
  int64_t startedAt = 0;  // wall clock, 100-ns ticks since 1970
  int64_t completedAt = 0;
  bool completed = false;
};

class IPropertyUpdateTracker {
 public:
  virtual ~IPropertyUpdateTracker() = default;
  virtual std::vector<PropertyUpdateRecord> requestsForDevice(const std::string& deviceId) = 0;
  virtual std::vector<PropertyUpdateRecord> completedRequests() = 0;
  virtual void updateRequestStatus(const std::string& requestId, const std::string& status,
                                   const std::string& message) = 0;
  virtual void sweepTimeouts(int64_t defaultAllowanceSeconds) = 0;
  virtual void pruneCompleted(int64_t maxAgeSeconds) = 0;
};

class PropertyUpdateTracker : public IPropertyUpdateTracker, public ICommandObserver {
 public:
  using WallClock = std::function<int64_t()>;    // 100-ns ticks since 1970
  using SteadyClock = std::function<int64_t()>;  // nanoseconds

  // A request is swept only this long after the latest deadline of its commands, so that a
  // command's own time-out decides it.
  static constexpr int64_t kSweepGraceNs = 5'000'000'000;

  PropertyUpdateTracker(IDeviceRegistry& registry, IDeviceActivityLogger& activity);
  PropertyUpdateTracker(IDeviceRegistry& registry, IDeviceActivityLogger& activity,
                        WallClock wallClock, SteadyClock steadyClock);
  ~PropertyUpdateTracker() override;

  // Null: no audit lines. Set before the tracker is handed to anyone.
  void setAuditLog(CommandAuditLog* auditLog) { auditLog_ = auditLog; }
  void setEventPublisher(std::shared_ptr<IDeviceUpdateEventPublisher> publisher);

  std::vector<PropertyUpdateRecord> requestsForDevice(const std::string& deviceId) override;
  std::vector<PropertyUpdateRecord> completedRequests() override;
  void updateRequestStatus(const std::string& requestId, const std::string& status,
                           const std::string& message) override;
  void sweepTimeouts(int64_t defaultAllowanceSeconds) override;
  void pruneCompleted(int64_t maxAgeSeconds) override;

  void onCommandStarted(const Command& command) override;
  void onCommandCompleted(const Command& command, const CommandCheckResult& result) override;
  void onRequestCompleted(const RequestOutcome& outcome) override;

  // The text form used in logs, audit lines, activity entries and published events;
  // "unknown" for a value outside the table.
  static std::string_view propertyName(DevicePropertyType property);
  // The request's dotted action name, "api.device.property_change" for most.
  static std::string_view commandKindFor(DevicePropertyType property);
  // The start of activity titles, "Property update" for most.
  static std::string_view displayLabelFor(DevicePropertyType property);
  static int64_t timeoutAllowanceFor(DevicePropertyType property, int64_t defaultSeconds);

 private:
  struct Times {
    int64_t startSteady = 0;
    int64_t completedSteady = 0;
    int64_t latestDeadlineSteady = 0;  // of the request's started commands; 0: none
    bool swept = false;                // ended by the sweep, not by the coordinator
    bool audited = false;
  };

  std::shared_ptr<IDeviceUpdateEventPublisher> publisher();
  void writeAudit(const PropertyUpdateRecord& record, int64_t durationTicks);

  IDeviceActivityLogger& activity_;
  IDeviceRegistry& registry_;
  CommandAuditLog* auditLog_ = nullptr;
  std::unordered_map<std::string, PropertyUpdateRecord> records_;
  std::unordered_map<std::string, Times> times_;
  WallClock wallClock_;
  SteadyClock steadyClock_;
  std::shared_ptr<IDeviceUpdateEventPublisher> publisher_;
  std::mutex mutex_;
};
