// The whole-device operations of the device API: factory reset, reboot and the refused
// firmware-update request.

#include "DeviceApiOV.h"
#include "DeviceOperation.h"

namespace mx::core {

using detail::DeviceOperation;
using detail::kError;
using detail::kFailed;
using detail::kFallback;
using detail::kInfo;
using detail::kRejected;
using detail::kSucceeded;
using detail::kWarning;

namespace {

constexpr int kBadRequest = 400;
// E1.20 RESET_DEVICE value of a warm reset.
constexpr uint8_t kWarmReset = 0x01;

}  // namespace

DeviceApiOV::CommandResponse DeviceApiOV::deviceDeviceIdFactoryResetPost(
    const std::string& deviceId) {
  if (controller_.isCommunicationPaused()) return pausedResponse();
  ApiRequestScope scope("api.device.factory_reset", std::nullopt, deviceId);
  DeviceOperation op(*this, scope, DevicePropertyType::tolvexFactoryReset,
                     "Factory reset rejected");
  if (auto refusal = op.parseDeviceId(deviceId)) return *refusal;
  op.logRequested("Factory reset requested");
  if (auto refusal = op.resolve(deviceId)) return *refusal;
  if (auto refusal = op.checkReadOnly()) return *refusal;
  const ResolvedDevice& device = op.device();

  if (!device.tolvexClient()) {
    op.record(kWarning, kRejected).message("Factory reset not supported: not a Tolvex device");
    return op.reject(DevicePropertyType::tolvexFactoryReset, "Factory reset rejected",
                     std::string(commandErrorMessage(DeviceError::Unsupported)), kBadRequest);
  }
  const CommandResult result = controller_.factoryResetDevice(device, scope.requestId());
  if (result) {
    op.record(kInfo, kSucceeded).message("Factory reset command accepted");
    return commandSuccessResponse(commandResultText(result), true);
  }
  const std::string error(commandErrorMessage(result.error()));
  op.record(kError, kFailed).error(error).message("Failed to factory reset device");
  return op.reject(DevicePropertyType::tolvexFactoryReset, "Factory reset failed", error,
                   kBadRequest);
}

DeviceApiOV::CommandResponse DeviceApiOV::deviceDeviceIdRebootPost(const std::string& deviceId) {
  if (controller_.isCommunicationPaused()) return pausedResponse();
  ApiRequestScope scope("api.device.reboot", std::nullopt, deviceId);
  DeviceOperation op(*this, scope, DevicePropertyType::tolvexReboot, "Reboot rejected");
  if (auto refusal = op.parseDeviceId(deviceId)) return *refusal;
  op.logRequested("Reboot requested");
  if (auto refusal = op.resolve(deviceId)) return *refusal;
  if (auto refusal = op.checkReadOnly()) return *refusal;
  const ResolvedDevice& device = op.device();

  if (device.tolvexClient()) {
    const CommandResult tolvex = controller_.rebootDevice(device, scope.requestId());
    if (tolvex) {
      op.record(kInfo, kSucceeded).message("Tolvex reboot command accepted");
      return commandSuccessResponse(commandResultText(tolvex), true);
    }
    op.record(kWarning, kFallback)
        .error(std::string(commandErrorMessage(tolvex.error())))
        .message("Tolvex reboot failed, trying RDM reset");
  }
  const CommandResult reset = controller_.resetDevice(device, kWarmReset, scope.requestId());
  if (reset) {
    op.record(kInfo, kSucceeded).message("RDM reboot command accepted");
    return commandSuccessResponse(commandResultText(reset), true);
  }
  const std::string error(commandErrorMessage(reset.error()));
  op.record(kError, kFailed).error(error).message("Failed to reboot device");
  return op.reject(DevicePropertyType::tolvexReboot, "Reboot failed", error, kBadRequest);
}

DeviceApiOV::CommandResponse DeviceApiOV::deviceDeviceIdFirmwareUpdatePost(
    const std::string& deviceId) {
  if (controller_.isCommunicationPaused()) return pausedResponse();
  ApiRequestScope scope("api.device.firmware_update", std::nullopt, deviceId);
  // Firmware reaches Tolvex nodes through the upload routes; nothing is contacted here.
  OVLOG(kWarning).status(kRejected).message("Firmware update request refused");
  return commandErrorResponse(
      kBadRequest,
      "Firmware update is not available on this route; upload the image to the Tolvex node "
      "instead");
}

}  // namespace mx::core
