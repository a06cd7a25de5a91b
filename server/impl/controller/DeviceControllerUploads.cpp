// The seven upload operations: each upload gets a request id of its own, records what its
// confirmation needs, starts the device's update session and hands the transfer to the upload
// runner.

#include "DeviceController.h"
#include "ICommandCoordinator.h"
#include "OVLogging.h"
#include "StringFunctions.h"
#include "TolvexDevice.h"
#include "TolvexDeviceInfo.h"
#include "TolvexManager.h"
#include "TolvexUploadFile.h"
#include "TolvexUploadRunner.h"
#include "UnifiedDevice.h"

namespace {

// Null when the device has no TOLVEX info or when the info is of another type: dynamic_cast passes
// a null pointer through and answers null on a mismatch. Callers must therefore test the result,
// and registerUpload holds the Tolvex manager's lock while it reads through it.
tolvex::TolvexDeviceInfo* tolvexRecordOf(UnifiedDevice& device) {
  return dynamic_cast<tolvex::TolvexDeviceInfo*>(
      device.getDeviceInfo(UnifiedDevice::Protocol::TOLVEX));
}

// A missing file gives an empty name instead of a null dereference, so the request can still be
// registered and the runner gives the answer.
std::string fileNameOf(const IDeviceController::UploadFile& file) {
  return file ? TolvexUploadRunner::safeFileName(file->fileName) : std::string();
}

// The refusal both quiet paths return before registerUpload has run, so there is no upload entry
// to take back.
CommandResult paused() { return Unexpected<CommandError>(DeviceError::PausedForFirmwareUpdate); }

}  // namespace

// Must run before the transfer is handed over, so that the entry and the device's session exist by
// the time something asks for the request id. The versions stored here are the `before` side of
// decideUploadConfirmation.
void DeviceController::registerUpload(const std::string& requestId, const ResolvedDevice& device,
                                      FirmwareUpdateKind kind, bool quiet,
                                      const std::string& firmwareFilename,
                                      const std::string& webFilename) {
  UploadRequest upload;
  upload.kind = kind;
  upload.quiet = quiet;
  upload.firmwareFilename = firmwareFilename;
  upload.webFilename = webFilename;
  upload.deviceId = device.deviceId;
  if (device.unifiedDevice != nullptr) {
    // Covers the id and version reads and ends with this block, before uploadSessionMutex_ is
    // taken, so the two locks are not held together here.
    auto tolvexLock = networkManagers_.tolvexManager().lock();
    // The unified device's UUID text replaces the resolved id, which stands only when there is no
    // unified device.
    upload.deviceId = StringFunctions::uuidToString(device.unifiedDevice->getId().getUuid());
    if (tolvex::TolvexDeviceInfo* record = tolvexRecordOf(*device.unifiedDevice)) {
      // Compacted so that a later comparison ignores white space: "1.2 b" is kept as "1.2b".
      // Without a record both versions stay empty, and then a non-empty version reported later
      // counts as changed.
      upload.firmwareVersionBefore = compactVersion(record->firmwareVersion);
      upload.webVersionBefore = compactVersion(record->webVersion);
    }
  }
  // Taken out first because the entry is moved into the map below and must not be read after that.
  const std::string deviceId = upload.deviceId;
  {
    std::lock_guard lock(uploadSessionMutex_);
    uploads_[requestId] = std::move(upload);
  }
  startFirmwareUpdateSession(requestId, deviceId, kind, "Uploading update to device.");
}

// Clears the three maps under one lock, so no other holder of it sees a request half removed.
// Erasing an absent id does nothing, which suits requests that have no confirmation or pending web
// half.
void DeviceController::forgetUpload(const std::string& requestId) {
  std::lock_guard lock(uploadSessionMutex_);
  uploads_.erase(requestId);
  confirmations_.erase(requestId);
  pendingWebUploads_.erase(requestId);
}

// Answers a copy, so the caller can go on reading it after the lock is released and the entry has
// been erased or replaced.
std::optional<DeviceController::UploadRequest> DeviceController::uploadRequest(
    const std::string& requestId) {
  std::lock_guard lock(uploadSessionMutex_);
  auto found = uploads_.find(requestId);
  if (found == uploads_.end()) return std::nullopt;
  return found->second;
}

// The result must hold an error, since its text becomes the session's message. The session is
// ended first, then the maps are cleared, and a quiet request is released last.
void DeviceController::refuseUpload(const std::string& requestId, const CommandResult& result,
                                    bool quiet) {
  // Without this the session would read "uploading" until another upload replaced it.
  completeFirmwareUpdateSession(requestId, FirmwareUpdateResult::Failure,
                                std::string(commandErrorMessage(result.error())),
                                clock_() + kSessionClearDelayNs);
  forgetUpload(requestId);
  if (quiet) releaseQuietUpdateRequest(requestId);
}

// Uses neither a quiet session nor an open coordinator request, and records empty filenames.
// Registration comes before the call, so a refusal has to be undone by refuseUpload.
CommandResult DeviceController::plainUpload(const ResolvedDevice& device, FirmwareUpdateKind kind,
                                            const UploadCall& call) {
  const std::string requestId = StringFunctions::generateUuidString();
  registerUpload(requestId, device, kind, false, "", "");
  CommandResult result = call(requestId);
  if (!result) refuseUpload(requestId, result, false);
  return result;
}

CommandResult DeviceController::quietUpload(const ResolvedDevice& device, FirmwareUpdateKind kind,
                                            const std::optional<std::string>& sessionKey,
                                            const std::string& firmwareFilename,
                                            const std::string& webFilename,
                                            const UploadCall& call) {
  const std::string requestId = StringFunctions::generateUuidString();
  // A caller's key lets several uploads name the same quiet session; without one the new request
  // id doubles as the key, so the upload gets a session of its own.
  const std::string key = sessionKey.value_or(requestId);
  // Checked before anything is registered. If the session cannot begin, the short circuit skips
  // adding the request.
  if (!beginQuietUpdateSession(key) || !addQuietUpdateRequest(key, requestId)) return paused();
  registerUpload(requestId, device, kind, true, firmwareFilename, webFilename);
  // The request must not complete while the runner is still submitting.
  coordinator_.openRequest(requestId);
  CommandResult result = call(requestId);
  // Closed after success and refusal alike, because the submitting is over either way.
  coordinator_.closeRequest(requestId);
  if (!result) refuseUpload(requestId, result, true);
  return result;
}

CommandResult DeviceController::uploadFirmwareData(const ResolvedDevice& device, const Bytes& image,
                                                   const std::string& fileName) {
  // Capturing by reference is sound because plainUpload makes the call before it returns.
  return plainUpload(device, FirmwareUpdateKind::Firmware, [&](const std::string& requestId) {
    return uploadRunner_.uploadFirmwareBytesNoCallback(device, image, fileName, requestId);
  });
}

CommandResult DeviceController::uploadWebInterfaceData(const ResolvedDevice& device,
                                                       const Bytes& image,
                                                       const std::string& fileName) {
  return plainUpload(device, FirmwareUpdateKind::WebInterface, [&](const std::string& requestId) {
    return uploadRunner_.uploadWebInterfaceBytesNoCallback(device, image, fileName, requestId);
  });
}

CommandResult DeviceController::uploadFirmwareFile(const ResolvedDevice& device, UploadFile file) {
  // Read before the lambda moves the file away; afterwards the name could no longer be taken from
  // it.
  const std::string name = fileNameOf(file);
  return quietUpload(device, FirmwareUpdateKind::Firmware, std::nullopt, name, "",
                     [&](const std::string& requestId) {
                       return uploadRunner_.uploadFirmware(device, std::move(file), requestId);
                     });
}

CommandResult DeviceController::uploadFirmwareDataQuiet(const ResolvedDevice& device,
                                                        const Bytes& image,
                                                        const std::string& fileName) {
  // The cleaned name goes into the upload record, while the runner is given the name as it came.
  return quietUpload(
      device, FirmwareUpdateKind::Firmware, std::nullopt,
      TolvexUploadRunner::safeFileName(fileName), "", [&](const std::string& requestId) {
        return uploadRunner_.uploadFirmwareBytesNoCallback(device, image, fileName, requestId);
      });
}

CommandResult DeviceController::uploadWebInterfaceFile(const ResolvedDevice& device,
                                                       UploadFile file) {
  const std::string name = fileNameOf(file);
  return quietUpload(device, FirmwareUpdateKind::WebInterface, std::nullopt, "", name,
                     [&](const std::string& requestId) {
                       return uploadRunner_.uploadWebInterface(device, std::move(file), requestId);
                     });
}

CommandResult DeviceController::uploadWebInterfaceDataQuiet(
    const ResolvedDevice& device, const Bytes& image, const std::string& fileName,
    const std::optional<std::string>& sessionKey) {
  // The one single-file upload that passes a caller's session key on, so it can share a quiet
  // session with other uploads.
  return quietUpload(device, FirmwareUpdateKind::WebInterface, sessionKey, "",
                     TolvexUploadRunner::safeFileName(fileName), [&](const std::string& requestId) {
                       return uploadRunner_.uploadWebInterfaceBytesNoCallback(device, image,
                                                                              fileName, requestId);
                     });
}

// The web half follows the confirmed firmware half (the confirmation pass starts it), so the
// request stays open until then.
CommandResult DeviceController::uploadFirmwareAndWebInterface(
    const ResolvedDevice& device, const Bytes& firmware, const std::string& firmwareFileName,
    const Bytes& webInterface, const std::string& webFileName,
    const std::optional<std::string>& sessionKey) {
  const std::string requestId = StringFunctions::generateUuidString();
  const std::string key = sessionKey.value_or(requestId);
  if (!beginQuietUpdateSession(key) || !addQuietUpdateRequest(key, requestId)) return paused();
  registerUpload(requestId, device, FirmwareUpdateKind::Upgrade, true,
                 TolvexUploadRunner::safeFileName(firmwareFileName),
                 TolvexUploadRunner::safeFileName(webFileName));
  {
    // Parked before the firmware transfer starts, so the web half is in place whenever the
    // firmware is confirmed. The struct is filled before the lock is taken, which leaves just the
    // move under it.
    PendingWebInterfaceUpload web;
    web.webImage = webInterface;
    web.webFilename = webFileName;
    std::lock_guard lock(uploadSessionMutex_);
    pendingWebUploads_[requestId] = std::move(web);
  }
  coordinator_.openRequest(requestId);
  CommandResult result =
      uploadRunner_.uploadFirmwareBytesNoCallback(device, firmware, firmwareFileName, requestId);
  // Only a refusal closes the request here. refuseUpload goes first, so the parked web half is
  // gone before the request closes.
  if (!result) {
    refuseUpload(requestId, result, true);
    coordinator_.closeRequest(requestId);
  }
  return result;
}
