#include "PropertyUpdateTracker.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "CommandActivity.h"
#include "CommandAuditLog.h"
#include "IDeviceActivityLogger.h"
#include "IDeviceUpdateEventPublisher.h"
#include "MonotonicClock.h"
#include "OVLogging.h"
#include "TimeText.h"

namespace {

constexpr std::array<std::string_view, 37> kPropertyNames = {
    "identify",
    "artnetLongName",
    "artnetPortName",
    "rdmDeviceLabel",
    "dmxAddress",
    "dmxPersonality",
    "dmxUniverse",
    "portProtocol",
    "artNetPort",
    "ipConfig",
    "ipMode",
    "tolvexSettings",
    "tolvexDmxPorts",
    "tolvexDmxInputs",
    "tolvexDmxMerge",
    "tolvexIpConfig",
    "rdmResetDevice",
    "tolvexReboot",
    "tolvexFactoryReset",
    "tolvexNetworkPorts",
    "tolvexNetworkQoS",
    "tolvexNetworkVlan",
    "tolvexNetworkIgmp",
    "tolvexRunCue",
    "tolvexCueSettings",
    "tolvexSaveCue",
    "tolvexCueOption",
    "tolvexLoadUserPreset",
    "tolvexLoadFactoryPreset",
    "tolvexSaveUserPreset",
    "tolvexRemoteInputs",
    "tolvexOutputPorts",
    "tolvexEmergencyCue",
    "tolvexTestEmergencyCue",
    "tolvexFirmwareUpdate",
    "tolvexWebInterfaceUpdate",
    "unknown",
};

constexpr std::string_view kGeneralKind = "api.device.property_change";
constexpr std::string_view kGeneralLabel = "Property update";

struct Special {
  DevicePropertyType property;
  std::string_view kind;     // empty: the general entry
  std::string_view label;    // likewise
  int64_t allowanceSeconds;  // 0: the caller's default
};

constexpr Special kSpecials[] = {
    {DevicePropertyType::identify, "api.device.identify", "Identify", 15},
    {DevicePropertyType::ipConfig, "", "", 20},
    {DevicePropertyType::ipMode, "", "", 20},
    {DevicePropertyType::rdmResetDevice, "", "RDM reset", 0},
    {DevicePropertyType::tolvexReboot, "api.device.reboot", "Reboot", 0},
    {DevicePropertyType::tolvexFactoryReset, "api.device.factory_reset", "Factory reset", 0},
    {DevicePropertyType::tolvexRunCue, "api.device.cue_run", "Cue", 0},
    {DevicePropertyType::tolvexLoadUserPreset, "api.device.preset_load", "User preset", 0},
    {DevicePropertyType::tolvexLoadFactoryPreset, "api.device.preset_load", "Factory preset", 0},
    {DevicePropertyType::tolvexFirmwareUpdate, "api.device.firmware_update", "Firmware update",
     420},
    {DevicePropertyType::tolvexWebInterfaceUpdate, "api.device.tolvex_web_upload",
     "Web interface update", 420},
};

const Special* specialOf(DevicePropertyType property) {
  for (const Special& special : kSpecials) {
    if (special.property == property) return &special;
  }
  return nullptr;
}

}  // namespace

std::string_view PropertyUpdateTracker::commandKindFor(DevicePropertyType property) {
  const Special* special = specialOf(property);
  return special != nullptr && !special->kind.empty() ? special->kind : kGeneralKind;
}

std::string_view PropertyUpdateTracker::displayLabelFor(DevicePropertyType property) {
  const Special* special = specialOf(property);
  return special != nullptr && !special->label.empty() ? special->label : kGeneralLabel;
}

int64_t PropertyUpdateTracker::timeoutAllowanceFor(DevicePropertyType property,
                                                   int64_t defaultSeconds) {
  const Special* special = specialOf(property);
  return special != nullptr && special->allowanceSeconds > 0 ? special->allowanceSeconds
                                                             : defaultSeconds;
}

std::string_view PropertyUpdateTracker::propertyName(DevicePropertyType property) {
  const auto index = static_cast<int32_t>(property);
  if (index < 0 || size_t(index) >= kPropertyNames.size()) return "unknown";
  return kPropertyNames[size_t(index)];
}

namespace {

using nlohmann::json;

constexpr int64_t kNsPerSecond = 1'000'000'000;

RequestStatus statusOf(CommandCheckResult::Kind kind) {
  switch (kind) {
    case CommandCheckResult::Kind::Success:
      return RequestStatus::Succeeded;
    case CommandCheckResult::Kind::PartialSuccess:
      return RequestStatus::PartiallySucceeded;
    case CommandCheckResult::Kind::Timeout:
      return RequestStatus::TimedOut;
    default:
      return RequestStatus::Failed;
  }
}

const char* auditResult(RequestStatus status) {
  switch (status) {
    case RequestStatus::Succeeded:
      return "succeeded";
    case RequestStatus::PartiallySucceeded:
      return "partial";
    case RequestStatus::TimedOut:
      return "timeout";
    default:
      return "failed";
  }
}

bool isEmptyValue(const json& value) {
  return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

void diffJson(const json& expected, const json& actual, const std::string& path,
              std::vector<PropertyFieldResult>& results) {
  auto add = [&](const std::string& name, bool same) {
    results.push_back({name, same ? RequestStatus::Succeeded : RequestStatus::Failed, {}});
  };
  if (expected.is_null()) return;
  if (expected.is_object()) {
    if (!actual.is_object()) {
      if (!path.empty()) add(path, false);
      return;
    }
    for (const auto& [key, member] : expected.items()) {
      const std::string memberPath = path.empty() ? key : path + "." + key;
      const auto found = actual.find(key);
      if (found != actual.end()) {
        diffJson(member, *found, memberPath, results);
      } else {
        add(memberPath, false);
      }
    }
    return;
  }
  if (expected.is_array()) {
    if (!actual.is_array() || actual.size() != expected.size()) {
      if (!path.empty()) add(path, false);
      return;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
      diffJson(expected[i], actual[i], path + "[" + std::to_string(i) + "]", results);
    }
    return;
  }
  if (!path.empty()) add(path, expected == actual);
}

std::vector<PropertyFieldResult> compareValues(const json& expected, const json& actual,
                                               std::string_view property) {
  std::vector<PropertyFieldResult> results;
  if (isEmptyValue(expected)) return results;
  if (expected.is_object() || expected.is_array()) {
    diffJson(expected, actual, {}, results);
    return results;
  }
  results.push_back({property.empty() ? "value" : std::string(property),
                     expected == actual ? RequestStatus::Succeeded : RequestStatus::Failed,
                     {}});
  return results;
}

std::string isoOfTicks(int64_t ticks) {
  using namespace std::chrono;
  return formatIso8601Utc(
      system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(ticks) * 100)));
}

}  // namespace

PropertyUpdateTracker::PropertyUpdateTracker(IDeviceRegistry& registry,
                                             IDeviceActivityLogger& activity)
    : PropertyUpdateTracker(
          registry, activity, [] { return wallTicks(std::chrono::system_clock::now()); },
          monotonicNanos) {}

PropertyUpdateTracker::PropertyUpdateTracker(IDeviceRegistry& registry,
                                             IDeviceActivityLogger& activity, WallClock wallClock,
                                             SteadyClock steadyClock)
    : activity_(activity),
      registry_(registry),
      wallClock_(std::move(wallClock)),
      steadyClock_(std::move(steadyClock)) {}

PropertyUpdateTracker::~PropertyUpdateTracker() = default;

void PropertyUpdateTracker::setEventPublisher(
    std::shared_ptr<IDeviceUpdateEventPublisher> publisher) {
  std::shared_ptr<IDeviceUpdateEventPublisher> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(publisher_, std::move(publisher));
  }
  // The previous one is released here, outside the mutex.
}

std::shared_ptr<IDeviceUpdateEventPublisher> PropertyUpdateTracker::publisher() {
  std::lock_guard lock(mutex_);
  return publisher_;
}

std::vector<PropertyUpdateRecord> PropertyUpdateTracker::requestsForDevice(
    const std::string& deviceId) {
  std::lock_guard lock(mutex_);
  std::vector<PropertyUpdateRecord> found;
  for (const auto& [id, record] : records_) {
    if (record.deviceId == deviceId) found.push_back(record);
  }
  return found;
}

std::vector<PropertyUpdateRecord> PropertyUpdateTracker::completedRequests() {
  std::lock_guard lock(mutex_);
  std::vector<PropertyUpdateRecord> found;
  for (const auto& [id, record] : records_) {
    if (record.completed) found.push_back(record);
  }
  return found;
}

void PropertyUpdateTracker::onCommandStarted(const Command& command) {
  std::optional<PropertyUpdateRecord> opened;
  std::shared_ptr<IDeviceUpdateEventPublisher> publish;
  {
    std::lock_guard lock(mutex_);
    const int64_t steadyStart = command.startedSteady != 0 ? command.startedSteady : steadyClock_();
    Times& times = times_[command.requestId];
    times.latestDeadlineSteady = std::max(times.latestDeadlineSteady, command.deadlineSteady);
    auto [it, inserted] = records_.try_emplace(command.requestId);
    PropertyUpdateRecord& record = it->second;
    if (inserted) {
      record.requestId = command.requestId;
      record.commandId = command.commandId;
      record.deviceId = command.deviceId;
      record.property = command.property;
      record.event = std::string(commandKindFor(command.property));
      record.status = "started";
      record.startedAt = command.startedAt;
      times.startSteady = steadyStart;
      opened = record;
      publish = publisher_;
    } else if (command.startedAt < record.startedAt) {
      record.startedAt = command.startedAt;
      times.startSteady = steadyStart;
    }
  }
  if (opened && publish) publish->publishStarted(*opened);
}

void PropertyUpdateTracker::onCommandCompleted(const Command& command,
                                               const CommandCheckResult& result) {
  if (result.kind == CommandCheckResult::Kind::KeepWaiting) return;
  const RequestStatus outcome = statusOf(result.kind);
  const json& expected = !isEmptyValue(result.expectedValue.get()) ? result.expectedValue.get()
                                                                   : command.expectedValue.get();
  std::vector<PropertyFieldResult> fields =
      compareValues(expected, result.observedValue.get(), propertyName(command.property));
  {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(command.requestId);
    if (it == records_.end()) return;
    PropertyUpdateRecord& record = it->second;
    if (!record.completed) {
      // A field compared again (a read-back retried after a failed one) keeps its place with
      // its latest result: one entry per field.
      for (PropertyFieldResult& field : fields) {
        const auto same = std::find_if(
            record.fields.begin(), record.fields.end(),
            [&](const PropertyFieldResult& earlier) { return earlier.name == field.name; });
        if (same != record.fields.end())
          *same = std::move(field);
        else
          record.fields.push_back(std::move(field));
      }
      if (record.message.empty() && !result.message.empty() &&
          (outcome == RequestStatus::Failed || outcome == RequestStatus::TimedOut)) {
        record.message = result.message;
      }
    }
  }
  logActivity(command, result, activity_);
}

void PropertyUpdateTracker::onRequestCompleted(const RequestOutcome& outcome) {
  PropertyUpdateRecord copy;
  bool lateAudit = false;
  bool completedNow = false;
  std::shared_ptr<IDeviceUpdateEventPublisher> publish;
  {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(outcome.requestId);
    if (it == records_.end() || it->second.completed) {
      const bool found = it != records_.end();
      Times* times = found ? &times_[outcome.requestId] : nullptr;
      // The sweep ended it early; the coordinator's verdict still earns its audit line.
      if (times != nullptr && times->swept && !times->audited) {
        times->audited = true;
        copy = it->second;
        copy.outcome = outcome.status;
        copy.message = !outcome.message.empty() ? outcome.message : "Request completed";
        copy.completedAt = wallClock_();
        lateAudit = true;
      }
      OVLogging::LogBuilder(__FILE__, __func__, __LINE__)
          .withLevel(3)
          .requestId(outcome.requestId)
          .event("api.device.property_change")
          .metadata("found", found)
          .message("onRequestCompleted: requestId not found or already completed");
    } else {
      PropertyUpdateRecord& record = it->second;
      Times& times = times_[outcome.requestId];
      record.outcome = outcome.status;
      if (!outcome.message.empty()) {
        record.message = outcome.message;
      } else if (record.message.empty()) {
        record.message = "Request completed";
      }
      record.status = "completed";
      record.completedAt = wallClock_();
      record.completed = true;
      times.completedSteady = steadyClock_();
      times.audited = true;
      copy = record;
      publish = publisher_;
      completedNow = true;
    }
  }
  if (lateAudit) {
    writeAudit(copy, copy.completedAt - copy.startedAt);
    return;
  }
  if (!completedNow) return;
  writeAudit(copy, copy.completedAt - copy.startedAt);
  if (publish) publish->publishCompleted(copy);
}

void PropertyUpdateTracker::writeAudit(const PropertyUpdateRecord& record, int64_t durationTicks) {
  if (auditLog_ == nullptr) return;
  CommandAuditEntry entry;
  entry.ts = isoOfTicks(record.completedAt);
  entry.event = record.event;
  entry.result = auditResult(record.outcome);
  entry.requestId = record.requestId;
  entry.commandId = record.commandId;
  entry.deviceId = record.deviceId;
  entry.property = std::string(propertyName(record.property));
  // A success has no error to tell: its line carries no "error_message".
  if (entry.result != "succeeded") entry.errorMessage = record.message;
  entry.durationMs = durationTicks / 10'000;
  auditLog_->write(entry);
}

void PropertyUpdateTracker::updateRequestStatus(const std::string& requestId,
                                                const std::string& status,
                                                const std::string& message) {
  PropertyUpdateRecord copy;
  std::shared_ptr<IDeviceUpdateEventPublisher> publish;
  {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(requestId);
    if (it == records_.end() || it->second.completed) return;
    it->second.status = status;
    it->second.message = message;
    copy = it->second;
    publish = publisher_;
  }
  if (publish) publish->publishProgress(copy);
}

void PropertyUpdateTracker::sweepTimeouts(int64_t defaultAllowanceSeconds) {
  std::vector<PropertyUpdateRecord> swept;
  {
    std::lock_guard lock(mutex_);
    const int64_t now = steadyClock_();
    for (auto& [id, record] : records_) {
      if (record.completed) continue;
      Times& times = times_[id];
      const int64_t allowance =
          timeoutAllowanceFor(record.property, defaultAllowanceSeconds) * kNsPerSecond;
      const int64_t elapsed = times.startSteady != 0 ? now - times.startSteady : 0;
      if (elapsed < allowance) continue;
      // A command still within its own wait (plus grace) is left to decide the request.
      if (times.latestDeadlineSteady != 0 && now - times.latestDeadlineSteady < kSweepGraceNs) {
        continue;
      }
      record.status = "completed";
      record.outcome = RequestStatus::TimedOut;
      record.message = "Update timed out";
      record.fields.clear();
      record.completedAt = wallClock_();
      record.completed = true;
      times.completedSteady = steadyClock_();
      times.swept = true;
      swept.push_back(record);
    }
  }
  for (const PropertyUpdateRecord& record : swept) {
    PropertyChangeFailedEvent event;
    event.deviceId = record.deviceId;
    event.property = record.property;
    event.summary = std::string(displayLabelFor(record.property)) + " timed out";
    event.details = "Update timed out";
    event.requestId = record.requestId;
    event.reason = "timeout";
    activity_.onEvent(std::move(event));
    if (auto publish = publisher()) publish->publishCompleted(record);
  }
}

void PropertyUpdateTracker::pruneCompleted(int64_t maxAgeSeconds) {
  std::lock_guard lock(mutex_);
  const int64_t now = steadyClock_();
  std::vector<std::string> expired;
  for (const auto& [id, record] : records_) {
    if (!record.completed) continue;
    const auto times = times_.find(id);
    if (times == times_.end() || times->second.completedSteady == 0) continue;
    if (now - times->second.completedSteady >= maxAgeSeconds * kNsPerSecond) expired.push_back(id);
  }
  for (const std::string& id : expired) {
    records_.erase(id);
    times_.erase(id);
  }
}
