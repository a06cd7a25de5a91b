#include "TolvexUploadRunner.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "Command.h"
#include "CommandCompletionPolicy.h"
#include "CommandMatcher.h"
#include "CommandRequestId.h"
#include "ICommandCoordinator.h"
#include "OVLogging.h"
#include "StringFunctions.h"
#include "TolvexCommandRunner.h"
#include "TolvexDevice.h"
#include "TolvexUploadFile.h"
#include "UnifiedDevice.h"

using tolvex::HttpResult;
using Kind = CommandCheckResult::Kind;

namespace {

constexpr int32_t kDebug = 1;
constexpr int32_t kInfo = 2;
constexpr int32_t kWarning = 3;

CommandCheckResult finalResult(Kind kind, std::string message) {
  CommandCheckResult result;
  result.kind = kind;
  result.message = std::move(message);
  return result;
}

}  // namespace

// The image of one upload: the spooled file, or the bytes with their name.
struct TolvexUploadRunner::Image {
  UploadFile file;
  Bytes bytes;
  std::string fileName;  // already made safe
  bool fromFile = false;
  uint64_t size() const { return file ? file->size : bytes.size(); }
};

TolvexUploadRunner::TolvexUploadRunner(ICommandCoordinator& coordinator)
    : coordinator_(coordinator) {}

void TolvexUploadRunner::setCallbacks(TolvexRunnerCallbacks callbacks) {
  callbacks_ = std::move(callbacks);
}

std::string TolvexUploadRunner::safeFileName(std::string_view clientName) {
  std::string name = StringFunctions::sanitizeText(clientName);
  std::erase_if(name, [](char c) { return c == '"' || c == '\\'; });
  return name;
}

CommandResult TolvexUploadRunner::uploadFirmware(const ResolvedDevice& device, UploadFile file,
                                                 const std::optional<std::string>& requestId) {
  Image image;
  if (file) image.fileName = safeFileName(file->fileName);
  image.file = std::move(file);
  image.fromFile = true;
  return upload(device, true, std::move(image), requestId, {});
}

CommandResult TolvexUploadRunner::uploadWebInterface(const ResolvedDevice& device, UploadFile file,
                                                     const std::optional<std::string>& requestId) {
  Image image;
  if (file) image.fileName = safeFileName(file->fileName);
  image.file = std::move(file);
  image.fromFile = true;
  return upload(device, false, std::move(image), requestId, {});
}

CommandResult TolvexUploadRunner::uploadFirmwareBytes(const ResolvedDevice& device,
                                                      const Bytes& bytes,
                                                      const std::string& fileName,
                                                      const std::optional<std::string>& requestId,
                                                      Completion onComplete) {
  return upload(device, true, Image{nullptr, bytes, safeFileName(fileName)}, requestId,
                std::move(onComplete));
}

CommandResult TolvexUploadRunner::uploadFirmwareBytesNoCallback(
    const ResolvedDevice& device, const Bytes& bytes, const std::string& fileName,
    const std::optional<std::string>& requestId) {
  return uploadFirmwareBytes(device, bytes, fileName, requestId, {});
}

CommandResult TolvexUploadRunner::uploadWebInterfaceBytes(
    const ResolvedDevice& device, const Bytes& bytes, const std::string& fileName,
    const std::optional<std::string>& requestId, Completion onComplete) {
  return upload(device, false, Image{nullptr, bytes, safeFileName(fileName)}, requestId,
                std::move(onComplete));
}

CommandResult TolvexUploadRunner::uploadWebInterfaceBytesNoCallback(
    const ResolvedDevice& device, const Bytes& bytes, const std::string& fileName,
    const std::optional<std::string>& requestId) {
  return uploadWebInterfaceBytes(device, bytes, fileName, requestId, {});
}

CommandResult TolvexUploadRunner::upload(const ResolvedDevice& device, bool firmware, Image image,
                                         const std::optional<std::string>& requestId,
                                         Completion onComplete) {
  if (!device.tolvexDevice) return Unexpected<CommandError>(DeviceError::Unsupported);
  const std::string deviceId = device.unifiedDevice != nullptr
                                   ? device.unifiedDevice->getId().getUuidString()
                                   : device.deviceId;
  const bool fromFile = image.fromFile;
  if (fromFile && (!image.file || image.file->size == 0 || image.fileName.empty())) {
    OVLOG(kWarning).deviceId(deviceId).message(
        std::string(firmware ? "Invalid firmware file for device "
                             : "Invalid web interface file for device ") +
        deviceId);
    return Unexpected<CommandError>(DeviceError::InvalidParameter);
  }
  if (!fromFile && image.bytes.empty()) {
    OVLOG(kWarning).deviceId(deviceId).message(firmware ? "Empty firmware data"
                                                        : "Empty web interface data");
    return Unexpected<CommandError>(DeviceError::InvalidParameter);
  }
  const DevicePropertyType property = firmware ? DevicePropertyType::tolvexFirmwareUpdate
                                               : DevicePropertyType::tolvexWebInterfaceUpdate;
  const std::string label = firmware ? "Firmware upload" : "Web interface upload";
  const char* what = firmware ? "Firmware" : "Web interface";

  Command command;
  command.requestId = chooseRequestId(requestId);
  command.commandId = StringFunctions::generateUuidString();
  command.deviceId = deviceId;
  command.kind = TolvexCommandRunner::commandKindName(property);
  command.property = property;
  command.previousValue = JsonValue();
  command.expectedValue = nlohmann::json{{"filename", image.fileName}};
  command.timeoutMs = kUploadDeadlineMs;
  command.matcher = commandExactMatcher();
  command.completion = std::make_unique<NoopCompletion>();
  if (!fromFile && onComplete)
    command.onComplete = [onComplete = std::move(onComplete)](const CommandCheckResult& result) {
      onComplete(result);
    };

  OVLogging::LogContext context;
  context.deviceId(deviceId).requestId(command.requestId).event(command.kind);
  command.send = [this, deviceId, firmware, fromFile, label, what, context,
                  client = device.tolvexDevice, image = std::move(image),
                  requestId = command.requestId,
                  commandId = command.commandId]() mutable -> CommandSendResult {
    OVLOG(kInfo).deviceId(deviceId).message(
        std::string(firmware ? "Uploading firmware (" : "Uploading web interface (") +
        std::to_string(image.size()) + " bytes) to Tolvex device " + deviceId + " at " +
        client->ip());
    client->raiseTimeoutForTransfer(kTransferLimitMs);
    // Written by the progress steps, which may come on the client's thread.
    auto allSent = std::make_shared<std::atomic<bool>>(false);
    auto progress = [this, deviceId, what, fromFile, context, requestId, allSent](
                        uint64_t transferred, uint64_t total) {
      if (fromFile) {
        OVLOG(kDebug).deviceId(deviceId).message(std::string(what) + " upload progress for " +
                                                 deviceId + ": " + std::to_string(transferred) +
                                                 "/" + std::to_string(total));
      } else {
        OVLogging::ScopedLogContext scope(context);
        OVLOG(kDebug)
            .deviceId(deviceId)
            .metadata("bytesTransferred", static_cast<unsigned long>(transferred))
            .metadata("totalBytes", static_cast<unsigned long>(total))
            .message(std::string(what) + " upload progress");
      }
      if (total != 0 && transferred >= total) allSent->store(true);
      if (callbacks_.onUploadProgress) callbacks_.onUploadProgress(requestId, transferred, total);
    };
    auto completion = [this, deviceId, firmware, fromFile, label, what, context, client,
                       fileName = image.fileName, requestId, commandId, allSent,
                       file = image.file](HttpResult raw) mutable {
      std::optional<OVLogging::ScopedLogContext> scope;
      if (!fromFile) scope.emplace(context);
      client->endTransferTimeout();
      const bool sent = allSent->load();
      const HttpResult result = raw == HttpResult::Unreachable && sent ? HttpResult::Timeout : raw;
      if (firmware) {
        OVLOG(kInfo).deviceId(deviceId).message(
            std::string(fromFile ? "Firmware file upload completion for "
                                 : "Firmware upload completion for ") +
            deviceId + " filename='" + fileName +
            "' rawResult=" + TolvexCommandRunner::httpFailureText(raw, label) +
            " uploadCompleted=" + (sent ? "true" : "false") +
            " normalizedResult=" + TolvexCommandRunner::httpFailureText(result, label));
      }
      // The spooled image is no longer needed, whatever follows.
      file.reset();
      if (result != HttpResult::Success && result != HttpResult::Timeout) {
        const std::string failure = TolvexCommandRunner::httpFailureText(raw, label);
        OVLOG(kWarning).deviceId(deviceId).error(failure).message(std::string(what) +
                                                                  " upload failed");
        coordinator_.completeCommand(commandId, finalResult(Kind::Failure, failure));
        return;
      }
      OVLOG(kInfo).deviceId(deviceId).message(
          std::string(what) + " '" + fileName + "' " +
          (result == HttpResult::Success ? "accepted" : "timed out after upload") + " for " +
          deviceId + ", waiting for confirmation");
      if (callbacks_.onUploadAwaitingConfirmation) {
        callbacks_.onUploadAwaitingConfirmation(deviceId,
                                                firmware
                                                    ? DevicePropertyType::tolvexFirmwareUpdate
                                                    : DevicePropertyType::tolvexWebInterfaceUpdate,
                                                requestId, commandId, result, fileName);
        return;
      }
      if (result == HttpResult::Timeout)
        coordinator_.completeCommand(
            commandId,
            finalResult(Kind::Timeout, TolvexCommandRunner::httpFailureText(result, label)));
    };
    if (fromFile) {
      const std::filesystem::path path = image.file->path;
      if (firmware)
        client->uploadFirmwareFile(path, image.fileName, progress, std::move(completion));
      else
        client->uploadWebInterfaceFile(path, image.fileName, progress, std::move(completion));
    } else if (firmware) {
      client->uploadFirmware(image.bytes, image.fileName, progress, std::move(completion));
    } else {
      client->uploadWebInterface(image.bytes, image.fileName, progress, std::move(completion));
    }
    // The completion holds the file now.
    image.file.reset();
    return {};
  };
  return coordinator_.submit(std::move(command));
}
