// The device-family operations of the device API: the settings change of a Tolvex node and its
// firmware and web-interface image uploads. Records name the member changed, never its values:
// a settings part can carry the panel PIN.

#include "DeviceApiOV.h"
#include "DeviceOperation.h"
#include "StringFunctions.h"
#include "TolvexOperations.h"
#include "TolvexUploadFile.h"

namespace mx::core {

using detail::DeviceOperation;
using detail::kError;
using detail::kFailed;
using detail::kInfo;
using detail::kRejected;
using detail::kRequested;
using detail::kSucceeded;
using detail::kWarning;

namespace {

constexpr int kBadRequest = 400;

std::string errorText(const CommandResult& result) {
  return std::string(commandErrorMessage(result.error()));
}

// The texts and the controller call of one kind of image upload.
struct UploadKind {
  const char* emptyDataRecord;
  const char* emptyDataMessage;
  const char* emptyNameRecord;
  const char* emptyNameMessage;
  const char* startRecord;     // "... '" name "' (" size " bytes)"
  const char* acceptedRecord;  // "... filename='" name "' commandRequestId='" id "'"
  const char* failedRecord;    // "... filename='" name "' error=" text
  bool deviceWillDisconnect;
  CommandResult (IDeviceController::*upload)(const ResolvedDevice&, IDeviceController::UploadFile);
};

constexpr UploadKind kFirmware{"Empty firmware data received",
                               "Empty firmware data",
                               "Empty firmware filename received",
                               "Empty firmware filename",
                               "Uploading firmware file '",
                               "Firmware upload command accepted filename='",
                               "Firmware upload command failed filename='",
                               true,
                               &IDeviceController::uploadFirmwareFile};
constexpr UploadKind kWebInterface{"Empty web interface data received",
                                   "Empty web interface data",
                                   "Empty web interface filename received",
                                   "Empty web interface filename",
                                   "Uploading web interface file '",
                                   "Web interface upload command accepted filename='",
                                   "Web interface upload command failed filename='",
                                   false,
                                   &IDeviceController::uploadWebInterfaceFile};

// The checks and the hand-over both kinds share. No scope is opened: every record is built
// from the upload's own context, which carries a new request id and the canonical device id.
DeviceApiOV::CommandResponse uploadTolvexImage(DeviceApiOV& api, const UploadKind& kind,
                                               const std::string& deviceId,
                                               TolvexUploadApi::UploadFile file,
                                               const char* function) {
  auto checked = api.checkUploadAllowed(deviceId);
  if (auto* refusal = std::get_if<DeviceApiOV::CommandResponse>(&checked)) return *refusal;
  const UploadContext& upload = std::get<UploadContext>(checked);
  auto record = [&](OVLogging::LogLevel level, int status, int line) {
    OVLogging::LogBuilder builder(upload.logContext, __FILE__, function, line);
    builder.withLevel(level).status(status);
    return builder;
  };

  if (file == nullptr || file->size == 0) {
    record(kWarning, kRejected, __LINE__).message(kind.emptyDataRecord);
    return DeviceApiOV::commandErrorResponse(kBadRequest, kind.emptyDataMessage);
  }
  if (file->fileName.empty()) {
    record(kWarning, kRejected, __LINE__).message(kind.emptyNameRecord);
    return DeviceApiOV::commandErrorResponse(kBadRequest, kind.emptyNameMessage);
  }
  record(kInfo, kRequested, __LINE__)
      .message(kind.startRecord + file->fileName + "' (" + std::to_string(file->size) + " bytes)");
  const std::string fileName = file->fileName;
  const CommandResult result = (api.deviceController().*kind.upload)(upload.device, file);
  if (result) {
    const std::string requestId = commandResultText(result);
    record(kInfo, kSucceeded, __LINE__)
        .message(kind.acceptedRecord + fileName + "' commandRequestId='" + requestId + "'");
    return DeviceApiOV::commandSuccessResponse(requestId, kind.deviceWillDisconnect);
  }
  const std::string error = errorText(result);
  record(kError, kFailed, __LINE__)
      .error(error)
      .message(kind.failedRecord + fileName + "' error=" + error);
  return DeviceApiOV::commandErrorResponse(DeviceApiOV::commandErrorStatus(result.error()), error);
}

}  // namespace

DeviceApiOV::CommandResponse DeviceApiOV::deviceDeviceIdTolvexPost(
    const std::string& deviceId, const UpdateTolvexProperty& request) {
  if (controller_.isCommunicationPaused()) return pausedResponse();
  const auto [action, activity] = tolvexOperationActivity(request);
  ApiRequestScope scope(action.c_str(), std::nullopt, deviceId);
  if (countTolvexOperations(request) != 1) {
    return commandErrorResponse(kBadRequest, "Exactly one Tolvex property operation is required");
  }
  const TolvexOperation& operation = *firstTolvexOperation(request);
  const bool ipChange = std::string_view(operation.member) == "ipConfig";
  DeviceOperation op(*this, scope, DevicePropertyType::tolvexSettings,
                     "Tolvex property update rejected");

  if (!controller_.isTolvexEnabled()) {
    op.record(kWarning, kRejected).message("TOLVEX protocol is disabled");
    return commandErrorResponse(kBadRequest, "TOLVEX protocol is disabled");
  }
  const std::optional<Uuid> uuid = StringFunctions::parseUuid(deviceId);
  if (!uuid) {
    op.record(kWarning, kRejected).message("Invalid device ID");
    return commandErrorResponse(kBadRequest, "Invalid uuid");
  }
  const std::string canonicalId = StringFunctions::uuidToString(*uuid);
  if (auto refusal = op.resolve(deviceId, false)) {
    op.record(kWarning, kRejected).metadata("property", activity).message("Device not found");
    return *refusal;
  }
  if (auto refusal = op.checkReadOnly()) return *refusal;
  const ResolvedDevice& device = op.device();

  if (ipChange) {
    const auto config = request.getIpConfig();
    op.record(kInfo, kRequested)
        .deviceId(canonicalId)
        .metadata("targetIp", config.ipAddressIsSet() ? config.getIpAddress() : "")
        .metadata("subnet", config.subnetMaskIsSet() ? config.getSubnetMask() : "")
        .metadata("gateway", config.gatewayIsSet() ? config.getGateway() : "")
        .metadata("isDhcp", !config.isDhcpIsSet() ? ""
                            : config.getIsDhcp()  ? "true"
                                                  : "false")
        .message("User requested Tolvex IP address change");
  } else {
    op.record(kInfo, kRequested)
        .metadata("property", activity)
        .message("Tolvex property update requested");
  }

  CommandResult result = Unexpected<CommandError>(DeviceError::Unsupported);
  if (device.tolvexClient()) {
    result = operation.dispatch(controller_, device, request);
    if (ipChange) {
      // The node drops off its old address once the change lands; the follow-up reads report
      // the outcome, so there is no accepted record here.
      if (result) return commandSuccessResponse(commandResultText(result), true);
      const std::string error = errorText(result);
      op.record(kError, kFailed)
          .deviceId(canonicalId)
          .error(error)
          .message("Tolvex IP address change failed: " + error);
      return op.reject(DevicePropertyType::tolvexIpConfig, "Tolvex IP update failed", error,
                       kBadRequest);
    }
  } else if (ipChange) {
    op.record(kError, kFailed)
        .deviceId(canonicalId)
        .message("Tolvex IP address change failed: device has no Tolvex transport");
  }

  if (result) {
    op.record(kInfo, kSucceeded)
        .metadata("property", activity)
        .message("Tolvex property update accepted");
    return commandSuccessResponse(commandResultText(result), false);
  }
  const std::string error = errorText(result);
  op.record(kError, kFailed)
      .metadata("property", activity)
      .error(error)
      .message("Tolvex property update failed: " + error);
  return op.reject(DevicePropertyType::tolvexSettings, "Tolvex property update failed", error,
                   commandErrorStatus(result.error()));
}

}  // namespace mx::core

namespace mx::core {

DeviceApiOV::CommandResponse DeviceApiOV::uploadTolvexFirmwareFile(const std::string& deviceId,
                                                                   UploadFile file) {
  return uploadTolvexImage(*this, kFirmware, deviceId, std::move(file),
                           "DeviceApiOV::uploadTolvexFirmwareFile");
}

DeviceApiOV::CommandResponse DeviceApiOV::uploadTolvexWebInterfaceFile(const std::string& deviceId,
                                                                       UploadFile file) {
  return uploadTolvexImage(*this, kWebInterface, deviceId, std::move(file),
                           "DeviceApiOV::uploadTolvexWebInterfaceFile");
}

}  // namespace mx::core
