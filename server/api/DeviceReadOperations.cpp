// The reads of the device API: activity log, stored Tolvex cues, detail view and device record.
// They change nothing and log only the cue read's two failures.

#include <nlohmann/json.hpp>

#include "ApiRequestScope.h"
#include "DeviceApiOV.h"
#include "DeviceNotFoundError.h"
#include "IActivityLogRepository.h"
#include "INetworkManagers.h"
#include "OVLogSession.h"
#include "StringFunctions.h"
#include "TolvexDeviceInfo.h"
#include "TolvexManager.h"
#include "TolvexPart.h"
#include "UIDevice.h"
#include "UnifiedDevice.h"

namespace mx::core {

namespace model = org::openapitools::server::model;

namespace {

constexpr const char* kReadAction = "api.device.read";
constexpr OVLogging::LogLevel kWarningLevel = 3;

// An enumeration from its stored text; an unknown text leaves it at its invalid value.
template <class Enumeration>
Enumeration enumerationFromText(const std::string& text) {
  Enumeration value;
  try {
    from_json(nlohmann::json(text), value);
  } catch (const std::exception&) {
  }
  return value;
}

model::ActivityLogEntry toModelEntry(const ::ActivityLogEntry& stored) {
  model::ActivityLogEntry entry;
  entry.setId(stored.id);
  entry.setType(enumerationFromText<model::ActivityLogEntryType>(stored.type));
  entry.setDeviceId(stored.deviceId);
  entry.setTimestamp(stored.timestamp);
  entry.setSummary(stored.summary);
  if (stored.details) entry.setDetails(*stored.details);
  if (stored.priority)
    entry.setPriority(enumerationFromText<model::ActivityLogEntryPriority>(*stored.priority));
  if (stored.source) entry.setSource(*stored.source);
  if (stored.requestId) entry.setRequestId(*stored.requestId);
  if (stored.metadata) {
    model::ActivityLogEntryMetadata metadata;
    if (stored.metadata->propertyName) metadata.setPropertyName(*stored.metadata->propertyName);
    if (stored.metadata->previousValue) metadata.setPreviousValue(*stored.metadata->previousValue);
    if (stored.metadata->newValue) metadata.setNewValue(*stored.metadata->newValue);
    if (stored.metadata->status) metadata.setStatus(*stored.metadata->status);
    if (stored.metadata->message) metadata.setMessage(*stored.metadata->message);
    entry.setMetadata(metadata);
  }
  return entry;
}

void warnCues(const std::string& deviceId, const char* message, int line) {
  OVLogging::LogBuilder(__FILE__, "DeviceApiOV::deviceDeviceIdCuesGet", line)
      .withLevel(kWarningLevel)
      .metadata("deviceId", deviceId)
      .message(message);
}

}  // namespace

std::vector<DeviceApiOV::ActivityLogEntry> DeviceApiOV::deviceDeviceIdActivityLogsGet(
    const std::string& deviceId) {
  ApiRequestScope scope(kReadAction, std::nullopt, deviceId);
  if (!StringFunctions::parseUuid(deviceId)) throw std::invalid_argument("Invalid uuid");
  const ResolvedDevice device = controller_.resolveDevice(deviceId);
  if (device.unifiedDevice == nullptr || !device.uiDevice)
    throw DeviceNotFoundError("Device not found");
  if (activityLogRepository_ == nullptr) return {};
  // Entries are stored under the record's canonical id, not under the text as sent.
  const std::vector<::ActivityLogEntry> stored = activityLogRepository_->getEntriesForDevice(
      OVLogging::LogSession::instance().activeRigId(), device.uiDevice->getId());
  std::vector<ActivityLogEntry> entries;
  entries.reserve(stored.size());
  for (const ::ActivityLogEntry& entry : stored) entries.push_back(toModelEntry(entry));
  return entries;
}

DeviceApiOV::CuesResponse DeviceApiOV::deviceDeviceIdCuesGet(const std::string& deviceId) {
  ApiRequestScope scope(kReadAction, std::nullopt, deviceId);
  if (!StringFunctions::parseUuid(deviceId)) {
    warnCues(deviceId, "Could not parse device ID as UUID", __LINE__);
    throw std::invalid_argument("Invalid uuid");
  }
  const ResolvedDevice device = controller_.resolveDevice(deviceId);
  if (device.unifiedDevice == nullptr) {
    warnCues(deviceId, "/device/{deviceId}/cues found no device", __LINE__);
    throw DeviceNotFoundError("Device not found");
  }
  std::vector<model::TolvexCue> cues;
  INetworkManagers* managers =
      device.networkManagers != nullptr ? device.networkManagers : networkManagers_;
  // The record belongs to the Tolvex manager's table, which the tick thread changes.
  std::optional<tolvex::TolvexManager::Lock> lock;
  if (managers != nullptr) lock.emplace(managers->tolvexManager().lock());
  const auto* record = static_cast<const tolvex::TolvexDeviceInfo*>(
      device.unifiedDevice->getDeviceInfo(UnifiedDevice::Protocol::TOLVEX));
  if (record != nullptr && record->cues) {
    cues.reserve(record->cues->size());
    for (const tolvex::Cue& cue : *record->cues) cues.push_back(UIDeviceFactory::cueModel(cue));
  }
  lock.reset();
  CuesResponse response;
  response.setCues(std::move(cues));
  return response;
}

DeviceApiOV::DeviceDetails DeviceApiOV::deviceDeviceIdDetailsGet(const std::string& deviceId) {
  const ResolvedDevice device = controller_.resolveDevice(deviceId);
  if (device.unifiedDevice == nullptr) throw DeviceNotFoundError("Device not found: " + deviceId);
  const RdmUid uid = device.unifiedDevice->getId().getRdmUid();
  // What the poll reads reaches the record later, not this reply.
  if (networkManagers_ != nullptr && !uid.isZero())
    networkManagers_->requestSensorRefresh(uid, false);
  if (!device.uiDevice) throw DeviceNotFoundError("Device not found: " + deviceId);
  const UIDevice& ui = *device.uiDevice;

  DeviceDetails details;
  details.setId(deviceId);
  if (ui.slotsIsSet()) details.setSlots(ui.getSlots());
  if (ui.subDeviceCountIsSet()) details.setSubDeviceCount(ui.getSubDeviceCount());
  if (ui.sensorCountIsSet()) details.setSensorCount(ui.getSensorCount());
  if (ui.sensorsIsSet()) details.setSensors(ui.getSensors());
  if (!ui.getProductDetails().empty()) details.setProductDetails(ui.getProductDetails());
  if (!ui.getAvailableLanguages().empty())
    details.setAvailableLanguages(ui.getAvailableLanguages());
  if (ui.bootSoftwareVersionIsSet()) details.setBootSoftwareVersion(ui.getBootSoftwareVersion());
  if (ui.deviceHoursIsSet()) details.setDeviceHours(ui.getDeviceHours());
  if (ui.devicePowerCyclesIsSet()) details.setDevicePowerCycles(ui.getDevicePowerCycles());
  if (ui.lampHoursIsSet()) details.setLampHours(ui.getLampHours());
  if (ui.lampOnModeIsSet()) details.setLampOnMode(ui.getLampOnMode());
  if (ui.lampStateIsSet()) details.setLampState(ui.getLampState());
  if (ui.lampStrikesIsSet()) details.setLampStrikes(ui.getLampStrikes());
  if (ui.rdmDeviceMapIsSet()) details.setRdmDeviceMap(ui.getRdmDeviceMap());
  if (ui.tolvexInfoIsSet()) details.setTolvexInfo(ui.getTolvexInfo());
  return details;
}

DeviceApiOV::Device DeviceApiOV::deviceDeviceIdGet(const std::string& deviceId) {
  const ResolvedDevice device = controller_.resolveDevice(deviceId);
  if (device.unifiedDevice == nullptr || !device.uiDevice)
    throw DeviceNotFoundError("Device not found: " + deviceId);
  Device record = *device.uiDevice;
  record.setStableId(device.uiDevice->stableKey);
  return record;
}

}  // namespace mx::core
