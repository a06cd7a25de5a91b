#include "CommandActivity.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "OVLogging.h"
#include "PropertyUpdateTracker.h"

namespace {

using nlohmann::json;
using Kind = CommandCheckResult::Kind;

constexpr int kInfo = 2;
constexpr int kWarning = 3;
constexpr int kError = 4;
constexpr int kSucceeded = 1;
constexpr int kFailed = 2;
constexpr int kFallback = 4;
constexpr int kTimeout = 5;

int32_t intMember(const json& value, const char* key) {
  if (!value.is_object()) return 0;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_number()) return 0;
  if (it->is_number_float()) {
    const double n = it->get<double>();
    if (std::isnan(n)) return 0;
    return int32_t(std::clamp<double>(std::trunc(n), std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<int32_t>::max()));
  }
  if (it->is_number_unsigned()) {
    return int32_t(std::min<uint64_t>(it->get<uint64_t>(), std::numeric_limits<int32_t>::max()));
  }
  return int32_t(std::clamp<int64_t>(it->get<int64_t>(), std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max()));
}

std::string fileNameOf(const json& value) {
  if (!value.is_object()) return {};
  const auto it = value.find("filename");
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Stored and shown activity values never carry a device PIN.
json withoutPin(json value) {
  if (value.is_object()) {
    value.erase("PinNum");
    value.erase("pinNumber");
    for (auto& member : value) member = withoutPin(std::move(member));
  } else if (value.is_array()) {
    for (auto& element : value) element = withoutPin(std::move(element));
  }
  return value;
}

struct Outcome {
  const char* success;
  const char* failure;
  const char* event;
};

OVLogging::LogBuilder record(const char* function, int line, int level) {
  return OVLogging::LogBuilder(__FILE__, function, line).withLevel(level);
}

}  // namespace

bool jsonTruth(const json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return text == "true" || text == "1" || text == "2";
  }
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_float()) return value.get<double>() != 0.0;  // NaN counts as true
  if (value.is_number()) return value.get<int64_t>() != 0;
  return false;
}

void logFailureActivity(const Command& command, const CommandCheckResult& result,
                        IDeviceActivityLogger& logger) {
  const bool timeout = result.kind == Kind::Timeout;
  PropertyChangeFailedEvent event;
  event.deviceId = command.deviceId;
  event.property = command.property;
  event.summary = std::string(PropertyUpdateTracker::displayLabelFor(command.property)) +
                  (timeout ? " timed out" : " failed");
  event.details =
      !result.message.empty() ? result.message : (timeout ? "Update timed out" : "Update failed");
  event.requestId = command.requestId;
  event.reason = timeout ? "timeout" : "failure";
  logger.onEvent(std::move(event));
}

void logActivity(const Command& command, const CommandCheckResult& result,
                 IDeviceActivityLogger& logger) {
  const bool succeeded = result.kind == Kind::Success || result.kind == Kind::PartialSuccess;
  const json& expected =
      !result.expectedValue.isNull() ? result.expectedValue.get() : command.expectedValue.get();
  const json& observed = !result.observedValue.isNull() ? result.observedValue.get() : expected;
  const json& request = command.expectedValue.get();

  OVLogging::ScopedLogContext scope(
      OVLogging::LogContext()
          .origin(std::string(PropertyUpdateTracker::commandKindFor(command.property)))
          .requestId(command.requestId)
          .deviceId(command.deviceId));

  const std::string& id = command.deviceId;
  const std::string& requestId = command.requestId;
  using P = DevicePropertyType;
  auto ok = [&](const char* event) {
    return std::move(record(__func__, __LINE__, kInfo).event(event).status(kSucceeded));
  };
  auto failed = [&](const char* event) {
    return std::move(
        record(__func__, __LINE__, kError).event(event).status(kFailed).error(result.message));
  };

  const char* event = nullptr;
  const char* successText = nullptr;
  const char* failureText = nullptr;
  switch (command.property) {
    case P::identify: {
      if (!succeeded) {
        logFailureActivity(command, result, logger);
        failed("api.device.identify").message("Identify update failed");
        return;
      }
      const bool on = jsonTruth(observed);
      logger.onEvent(IdentifyEvent{id, on, requestId});
      ok("api.device.identify").metadata("target", on ? "on" : "off").message("Identify updated");
      return;
    }
    case P::rdmResetDevice:
      event = "api.device.property_change", successText = "RDM device reset",
      failureText = "RDM reset failed";
      if (succeeded) logger.onEvent(RdmDeviceResetEvent{id, requestId});
      break;
    case P::tolvexReboot:
      event = "api.device.reboot", successText = "Device rebooted", failureText = "Reboot failed";
      if (succeeded) logger.onEvent(DeviceRebootedEvent{id, requestId});
      break;
    case P::tolvexFactoryReset:
      event = "api.device.factory_reset", successText = "Device factory reset",
      failureText = "Factory reset failed";
      if (succeeded) logger.onEvent(DeviceFactoryResetEvent{id, requestId});
      break;
    case P::tolvexRunCue: {
      const int32_t cue = intMember(request, "cueNumber");
      if (succeeded) {
        logger.onEvent(CueRunEvent{id, cue, requestId});
        ok("api.device.cue_run").metadata("cueNumber", cue).message("Cue run succeeded");
      } else {
        logFailureActivity(command, result, logger);
        failed("api.device.cue_run").metadata("cueNumber", cue).message("Cue run failed");
      }
      return;
    }
    case P::tolvexLoadUserPreset: {
      const int32_t preset = intMember(request, "presetNumber");
      if (succeeded) {
        logger.onEvent(UserPresetLoadedEvent{id, preset, requestId});
        ok("api.device.preset_load").metadata("presetNumber", preset).message("User preset loaded");
      } else {
        logFailureActivity(command, result, logger);
        failed("api.device.preset_load")
            .metadata("presetNumber", preset)
            .message("User preset load failed");
      }
      return;
    }
    case P::tolvexLoadFactoryPreset: {
      const int32_t index = intMember(request, "presetIndex");
      if (succeeded) {
        logger.onEvent(FactoryPresetLoadedEvent{id, index, requestId});
        ok("api.device.preset_load")
            .metadata("presetIndex", index)
            .message("Factory preset loaded");
      } else {
        logFailureActivity(command, result, logger);
        failed("api.device.preset_load")
            .metadata("presetIndex", index)
            .message("Factory preset load failed");
      }
      return;
    }
    case P::tolvexFirmwareUpdate:
    case P::tolvexWebInterfaceUpdate: {
      const bool firmware = command.property == P::tolvexFirmwareUpdate;
      const char* kind = firmware ? "api.device.firmware_update" : "api.device.tolvex_web_upload";
      const std::string file = fileNameOf(request);
      if (succeeded) {
        if (firmware) {
          logger.onEvent(FirmwareUpdatedEvent{id, file, requestId});
        } else {
          logger.onEvent(WebInterfaceUpdatedEvent{id, file, requestId});
        }
        ok(kind)
            .metadata("filename", file)
            .message(firmware ? "Firmware updated" : "Web interface updated");
      } else {
        logFailureActivity(command, result, logger);
        failed(kind)
            .metadata("filename", file)
            .message(firmware ? "Firmware update failed" : "Web interface update failed");
      }
      return;
    }
    default: {
      if (succeeded) {
        logger.onEvent(PropertyChangedEvent{id, command.property,
                                            withoutPin(command.previousValue.get()),
                                            withoutPin(observed), requestId});
      } else {
        logFailureActivity(command, result, logger);
      }
      switch (result.kind) {
        case Kind::Success:
          ok("api.device.property_change").message("Property updated");
          break;
        case Kind::PartialSuccess:
          record(__func__, __LINE__, kWarning)
              .event("api.device.property_change")
              .status(kFallback)
              .error(result.message)
              .message("Property partially updated");
          break;
        case Kind::Timeout:
          record(__func__, __LINE__, kWarning)
              .event("api.device.property_change")
              .status(kTimeout)
              .message("Property update timed out");
          break;
        default:
          failed("api.device.property_change").message("Property update failed");
          break;
      }
      return;
    }
  }
  // The three kinds without values of their own.
  if (succeeded) {
    ok(event).message(successText);
  } else {
    logFailureActivity(command, result, logger);
    failed(event).message(failureText);
  }
}
