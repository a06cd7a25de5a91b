// Confirming accepted uploads: the node's versions are compared on every tick, its
// upload-status page is polled every 4 s, and the upload's command is completed only once the
// node has said how the update went or the window has closed. The same passes chain the web
// half of a combined upload to its confirmed firmware half.
//
// Every table here is under the upload-session lock and copied out before anything is
// called; every change made after a copy checks again that the entry is still there.

#include <nlohmann/json.hpp>

#include "DeviceController.h"
#include "ICommandCoordinator.h"
#include "OVLogging.h"
#include "PropertyUpdateTracker.h"
#include "StringFunctions.h"
#include "TolvexDevice.h"
#include "TolvexDeviceInfo.h"
#include "TolvexManager.h"
#include "UnifiedDevice.h"
#include "UnifiedDeviceManager.h"

using Kind = CommandCheckResult::Kind;

namespace {

constexpr int32_t kInfo = 2;

constexpr const char* kChainedUnconfirmed =
    "Firmware file was accepted, but the firmware update could not be confirmed. Web interface "
    "upload was not started.";
constexpr const char* kWebImageMissing =
    "Firmware update confirmed, but the web interface upload could not be started because the "
    "pending web image was missing.";
constexpr const char* kSettling =
    "Firmware update confirmed. Waiting for device to settle before starting web interface "
    "upload.";
constexpr const char* kStartingWeb = "Firmware update confirmed. Starting web interface upload.";
constexpr const char* kWebRefused =
    "Firmware update confirmed, but the web interface upload could not be started at the "
    "device's current address.";
constexpr const char* kWebNotReachable =
    "Firmware update confirmed, but the web interface upload could not be started because the "
    "device did not reappear at a reachable address in time.";

// Builds a result with kind and message set and every other field left at its default.
CommandCheckResult check(Kind kind, std::string message) {
  CommandCheckResult result;
  result.kind = kind;
  result.message = std::move(message);
  return result;
}

}  // namespace

// One finished confirmation, already removed from the table and waiting to be applied without the
// lock. When startWebUpload is set the request goes on to its web half. When chained is set the
// request ends here although a web image was still waiting, so applyUploadOutcome has to close it.
// The two are not set together.
struct DeviceController::UploadOutcome {
  PendingUploadConfirmation confirmation;
  CommandCheckResult result;
  bool chained = false;
  bool startWebUpload = false;
  bool quiet = false;
};

// Hands out a copy, so the caller can read it without the lock; it may be out of date as soon as
// it returns. An unknown request gives nullopt.
std::optional<DeviceController::PendingUploadConfirmation>
DeviceController::pendingUploadConfirmation(const std::string& requestId) {
  std::lock_guard lock(uploadSessionMutex_);
  auto found = confirmations_.find(requestId);
  if (found == confirmations_.end()) return std::nullopt;
  return found->second;
}

std::optional<DeviceController::PendingWebInterfaceUpload>
DeviceController::pendingWebInterfaceUpload(const std::string& requestId) {
  std::lock_guard lock(uploadSessionMutex_);
  auto found = pendingWebUploads_.find(requestId);
  if (found == pendingWebUploads_.end()) return std::nullopt;
  return found->second;
}

// Scans both tables because neither covers the whole update. Once firmware is confirmed its entry
// leaves confirmations_, and the web entry's flags bridge the time until the web upload is
// accepted and has a confirmation of its own.
bool DeviceController::isDeviceUpdating(const std::string& deviceId) {
  std::lock_guard lock(uploadSessionMutex_);
  for (const auto& [requestId, confirmation] : confirmations_)
    if (confirmation.deviceId == deviceId) return true;
  // A web image still waiting for its firmware half has neither flag set and does not count by
  // itself.
  for (const auto& [requestId, web] : pendingWebUploads_)
    if (web.deviceId == deviceId && (web.webStarted || web.firmwareConfirmed)) return true;
  return false;
}

void DeviceController::markUploadReappeared(const std::string& deviceId) {
  const int64_t now = clock_();
  std::lock_guard lock(uploadSessionMutex_);
  for (auto& [requestId, confirmation] : confirmations_) {
    // The first sighting is the one that is kept. Later ones leave the time alone, since moving it
    // would push back the shorter-lived deadline that completePendingUploadConfirmations derives
    // from it.
    if (confirmation.deviceId == deviceId && !confirmation.reappearedAt) {
      confirmation.reappearedAt = now;
      return;
    }
  }
}

void DeviceController::onUploadAccepted(const std::string& deviceId, DevicePropertyType property,
                                        const std::string& requestId, const std::string& commandId,
                                        tolvex::HttpResult result) {
  UploadRequest upload;
  bool webStarted = false;
  {
    std::lock_guard lock(uploadSessionMutex_);
    auto found = uploads_.find(requestId);
    // An acceptance for a request that is no longer in uploads_ is dropped, with no confirmation
    // and no status change.
    if (found == uploads_.end()) return;
    upload = found->second;
    if (upload.kind == FirmwareUpdateKind::Upgrade &&
        property == DevicePropertyType::tolvexWebInterfaceUpdate) {
      auto web = pendingWebUploads_.find(requestId);
      webStarted = web != pendingWebUploads_.end() && web->second.webStarted;
    }
  }
  // Until it answers again the node counts as not reported since the acceptance.
  if (property == DevicePropertyType::tolvexFirmwareUpdate) handleDeviceReset(deviceId);

  // A combined upload is confirmed one half at a time, so Upgrade is narrowed to the half just
  // accepted: the firmware property gives Firmware, and the web property gives WebInterface once
  // startDueWebInterfaceUploads has set webStarted. In other cases the kind stays as requested.
  FirmwareUpdateKind kind = upload.kind;
  if (kind == FirmwareUpdateKind::Upgrade) {
    if (property == DevicePropertyType::tolvexFirmwareUpdate)
      kind = FirmwareUpdateKind::Firmware;
    else if (webStarted)
      kind = FirmwareUpdateKind::WebInterface;
  }
  // A timeout that reaches this point still counts as accepted; it is remembered and changes the
  // wording of the message.
  const bool stoppedResponding = result == tolvex::HttpResult::Timeout;
  const int64_t now = clock_();
  {
    PendingUploadConfirmation confirmation;
    confirmation.requestId = requestId;
    confirmation.commandId = commandId;
    confirmation.deviceId = upload.deviceId;
    confirmation.kind = kind;
    confirmation.firmwareVersionBefore = upload.firmwareVersionBefore;
    confirmation.webVersionBefore = upload.webVersionBefore;
    confirmation.uploadAcceptedAt = now;
    confirmation.stoppedResponding = stoppedResponding;
    confirmation.quiet = upload.quiet;
    confirmation.quietGraceUntil = now + kQuietGraceNs;
    // The first poll is due on the next tick; the interval applies from the first answer on.
    confirmation.nextPollAt = now;
    std::lock_guard lock(uploadSessionMutex_);
    // Keyed by request, so the web half of a combined upload takes the same slot the firmware half
    // had before it was confirmed and erased.
    confirmations_[requestId] = std::move(confirmation);
  }
  const std::string message = uploadAcceptedMessage(kind, stoppedResponding);
  tracker_.updateRequestStatus(requestId, "accepted", message);
  markFirmwareUpdateAccepted(requestId, kind, message);
}

// The node's versions as the device-family record holds them now, without white space.
static UploadVersions currentTolvexVersions(INetworkManagers& managers,
                                            const std::string& deviceId) {
  UploadVersions versions;
  const std::optional<Uuid> uuid = StringFunctions::parseUuid(deviceId);
  // An id that does not parse, an unknown device or a missing record all give empty version
  // strings, not an error.
  if (!uuid) return versions;
  // The manager's lock is taken before the device table's, and both are held until return because
  // the version strings are read through pointers into that table. Keep this order wherever both
  // are needed.
  auto tolvexLock = managers.tolvexManager().lock();
  UnifiedDeviceManager& devices = managers.unifiedDeviceManager();
  auto lock = devices.lock();
  UnifiedDevice* device = devices.findByUuid(*uuid);
  if (device == nullptr) return versions;
  auto* record = dynamic_cast<tolvex::TolvexDeviceInfo*>(
      device->getDeviceInfo(UnifiedDevice::Protocol::TOLVEX));
  if (record == nullptr) return versions;
  versions.firmware = compactVersion(record->firmwareVersion);
  versions.web = compactVersion(record->webVersion);
  return versions;
}

// Works in three steps: copy the entries under the lock, decide each one and either claim a poll
// or erase it, then run the polls and outcomes with no lock held. An entry leaves the table when
// it is decided outside its quiet grace, or when its window runs out.
void DeviceController::completePendingUploadConfirmations(int64_t now) {
  struct Copy {
    PendingUploadConfirmation confirmation;
    bool chained = false;
  };
  std::vector<Copy> copies;
  {
    std::lock_guard lock(uploadSessionMutex_);
    for (const auto& [requestId, confirmation] : confirmations_) {
      auto web = pendingWebUploads_.find(requestId);
      // True for the firmware half of a combined upload whose web image has not been sent yet.
      const bool chained = confirmation.kind == FirmwareUpdateKind::Firmware &&
                           web != pendingWebUploads_.end() && !web->second.webStarted;
      copies.push_back({confirmation, chained});
    }
  }

  std::vector<UploadPoll> polls;
  std::vector<UploadOutcome> outcomes;
  for (const Copy& copy : copies) {
    const PendingUploadConfirmation& entry = copy.confirmation;
    const bool inGrace = entry.quiet && now < entry.quietGraceUntil;
    const UploadVersions current = currentTolvexVersions(networkManagers_, entry.deviceId);
    std::optional<CommandCheckResult> result =
        decideUploadConfirmation(entry.uploadStatus, entry.kind, copy.chained,
                                 {entry.firmwareVersionBefore, entry.webVersionBefore}, current);
    const bool decided = result.has_value();
    // The entry stays in the table and is decided afresh on each tick until the grace ends. An
    // undecided quiet entry is not held back and goes on to be polled.
    if (decided && inGrace) continue;
    if (!decided) {
      // Reappearing replaces the deadline instead of adding to it. A node accepted at 0 s and seen
      // again at 50 s expires at 50 s plus kReappearedWindowNs, whatever kConfirmationWindowNs
      // says.
      const bool expired = entry.reappearedAt
                               ? now - *entry.reappearedAt >= kReappearedWindowNs
                               : now - entry.uploadAcceptedAt >= kConfirmationWindowNs;
      if (!expired) {
        if (entry.pollInFlight || now < entry.nextPollAt) continue;
        const ResolvedDevice device = resolveDevice(entry.deviceId);
        // An unresolved device is left unclaimed and tried again next tick, while its window keeps
        // running.
        if (device.unifiedDevice == nullptr || !device.tolvexDevice) continue;
        std::lock_guard lock(uploadSessionMutex_);
        auto found = confirmations_.find(entry.requestId);
        if (found == confirmations_.end() || found->second.pollInFlight) continue;
        // Claimed under the lock before the poll starts, so later ticks do not start a second one.
        // Every way a poll can end must clear this flag, or the entry would get no further polls
        // and just wait for its window to close.
        found->second.pollInFlight = true;
        polls.push_back({entry.requestId, entry.deviceId, entry.kind});
        continue;
      }
      // The window closed without a verdict. This is a partial success because the node did accept
      // the file, and since decided is false the web half is not started.
      result = check(Kind::PartialSuccess,
                     copy.chained ? kChainedUnconfirmed : uploadUnconfirmedMessage(entry.kind));
    }
    std::lock_guard lock(uploadSessionMutex_);
    auto found = confirmations_.find(entry.requestId);
    if (found == confirmations_.end()) continue;
    UploadOutcome outcome;
    // Takes the live entry, not the copy, so a poll answer stored since the copy was made is
    // carried along.
    outcome.confirmation = found->second;
    outcome.result = std::move(*result);
    // Sending the web image needs more than a success verdict: the status page itself must have
    // reported Success. With a success verdict but status Unknown, startWebUpload is false and
    // chained stays true, so the request is closed without its web half.
    outcome.startWebUpload = decided && copy.chained && outcome.result.kind == Kind::Success &&
                             found->second.uploadStatus == UploadStatus::Success;
    outcome.chained = outcome.startWebUpload ? false : copy.chained;
    outcome.quiet = outcome.startWebUpload ? false : found->second.quiet;
    confirmations_.erase(found);
    outcomes.push_back(std::move(outcome));
  }

  // Run after the loop because both calls take uploadSessionMutex_ themselves.
  for (const UploadPoll& poll : polls) startUploadPoll(poll);
  for (UploadOutcome& outcome : outcomes) applyUploadOutcome(outcome);
}

// Ends a poll that brought no answer. The status goes back to Unknown, so an earlier reading does
// not outlive a failed poll, and the next try waits a full interval.
void DeviceController::resetUploadPoll(const std::string& requestId) {
  const int64_t now = clock_();
  std::lock_guard lock(uploadSessionMutex_);
  auto found = confirmations_.find(requestId);
  if (found == confirmations_.end()) return;
  found->second.pollInFlight = false;
  found->second.uploadStatus = UploadStatus::Unknown;
  found->second.nextPollAt = now + kUploadPollIntervalNs;
}

// The tips page first, as the node's own page does; its body is not read. The completions
// arrive inside the core's tick, so the second step goes through the follow-up queue.
void DeviceController::startUploadPoll(const UploadPoll& poll) {
  const ResolvedDevice device = resolveDevice(poll.deviceId);
  if (device.unifiedDevice == nullptr || !device.tolvexDevice) {
    resetUploadPoll(poll.requestId);
    return;
  }
  // The poll is captured by value because the caller's list is gone by the time the answer may
  // arrive.
  device.tolvexDevice->getUpdateTips([this, poll](tolvex::HttpResult result, const std::string&) {
    if (result != tolvex::HttpResult::Success) {
      resetUploadPoll(poll.requestId);
      return;
    }
    post([this, poll] { pollUploadInfo(poll); });
  });
}

void DeviceController::pollUploadInfo(const UploadPoll& poll) {
  // Resolved again, since the device may have gone or changed while the tips page was being
  // fetched.
  const ResolvedDevice device = resolveDevice(poll.deviceId);
  if (!device.tolvexDevice) {
    resetUploadPoll(poll.requestId);
    return;
  }
  device.tolvexDevice->getUploadInfo(
      [this, poll](tolvex::HttpResult result, const std::string& body) {
        onUploadStatusPolled(poll, result, body);
      });
}

void DeviceController::onUploadStatusPolled(const UploadPoll& poll, tolvex::HttpResult result,
                                            const std::string& body) {
  const int64_t now = clock_();
  // The page is parsed for the half being confirmed. A failed request counts as Unknown and
  // overwrites the previous status.
  const UploadStatus status = result == tolvex::HttpResult::Success
                                  ? parseUploadStatus(body, poll.kind)
                                  : UploadStatus::Unknown;
  {
    std::lock_guard lock(uploadSessionMutex_);
    auto found = confirmations_.find(poll.requestId);
    // The entry may have expired or been decided while the request was under way; its late answer
    // is then dropped.
    if (found == confirmations_.end()) return;
    found->second.pollInFlight = false;
    found->second.uploadStatus = status;
    // Counted from the answer, not from the request: with the 4 s interval, an answer at 10 s
    // makes the next poll due at 14 s, and a tick at 12 s skips it.
    found->second.nextPollAt = now + kUploadPollIntervalNs;
  }
  OVLOG(kInfo).message("Firmware upload status poll requestId=" + poll.requestId +
                       " kind=" + firmwareUpdateKindText(poll.kind) +
                       " httpResult=" + std::to_string(static_cast<int>(result)) +
                       " parsed=" + uploadStatusWord(status) + " body='" +
                       body.substr(0, kPollLogBodyChars) + "'");
}

void DeviceController::completeUploadCommand(const std::string& commandId,
                                             const std::string& requestId,
                                             const CommandCheckResult& result) {
  // Falls back to the request id when the coordinator does not accept the command id.
  if (!coordinator_.completeCommand(commandId, result))
    coordinator_.completeCommand(requestId, result);
}

void DeviceController::applyUploadOutcome(UploadOutcome& outcome) {
  const PendingUploadConfirmation& entry = outcome.confirmation;
  const std::string& requestId = entry.requestId;
  if (outcome.startWebUpload) {
    // The web entry may have been removed since the outcome was decided, so it is looked up again.
    bool found = false;
    {
      std::lock_guard lock(uploadSessionMutex_);
      auto web = pendingWebUploads_.find(requestId);
      if (web != pendingWebUploads_.end()) {
        found = true;
        // Set together under one lock, because startDueWebInterfaceUploads skips an entry until
        // the flag, the result and both times are present. The result is stored to answer the
        // firmware command later.
        web->second.firmwareConfirmed = true;
        web->second.deviceId = entry.deviceId;
        web->second.firmwareResult = outcome.result;
        web->second.firmwareCommandId = entry.commandId;
        const int64_t now = clock_();
        web->second.startAt = now + kWebSettleNs;
        // Both times count from the same moment, so the settling time uses up part of the
        // deadline.
        web->second.deadline = now + kWebStartDeadlineNs;
      }
    }
    if (found) {
      // The firmware command stays open: the request must not read as succeeded before the
      // web half has at least started.
      tracker_.updateRequestStatus(requestId, "accepted", kSettling);
      startFirmwareUpdateSession(requestId, entry.deviceId, FirmwareUpdateKind::Upgrade, kSettling);
      return;
    }
    outcome.result = makeFailureCheck(kWebImageMissing);
    completeUploadCommand(entry.commandId, requestId, outcome.result);
    coordinator_.closeRequest(requestId);
  } else {
    completeUploadCommand(entry.commandId, requestId, outcome.result);
    if (outcome.chained) coordinator_.closeRequest(requestId);
    if (outcome.quiet) {
      releaseQuietUpdateRequest(requestId);
      const ResolvedDevice device = resolveDevice(entry.deviceId);
      if (device.tolvexDevice)
        networkManagers_.tolvexManager().holdRefresh(device.tolvexDevice->ip(),
                                                     kQuietRefreshHoldMs);
    }
  }
  const ResolvedDevice device = resolveDevice(entry.deviceId);
  if (device.tolvexDevice)
    networkManagers_.tolvexManager().resetRefreshState(device.tolvexDevice->ip());
  // Uses outcome.result as it stands now, which the missing-image branch above may have turned
  // into a failure.
  completeFirmwareUpdateSessionFromCheck(requestId, outcome.result);
}

// Sends the web half once its settling time is over. A reachable device is uploaded to even after
// the deadline; an unreachable one is retried each tick, and the first tick at or past the
// deadline fails the request.
void DeviceController::startDueWebInterfaceUploads(int64_t now) {
  struct Due {
    std::string requestId;
    std::string deviceId;
    // The image is copied because the upload runs without the lock.
    Bytes image;
    std::string fileName;
    int64_t startAt = 0;
    int64_t deadline = 0;
  };
  std::vector<Due> copies;
  {
    std::lock_guard lock(uploadSessionMutex_);
    for (const auto& [requestId, web] : pendingWebUploads_) {
      if (!web.firmwareConfirmed || web.webStarted || !web.firmwareResult || !web.startAt ||
          !web.deadline)
        continue;
      if (now < *web.startAt) continue;
      copies.push_back(
          {requestId, web.deviceId, web.webImage, web.webFilename, *web.startAt, *web.deadline});
    }
  }
  for (const Due& due : copies) {
    const ResolvedDevice device = resolveDevice(due.deviceId);
    const bool reachable = device.unifiedDevice != nullptr && device.tolvexDevice != nullptr;
    if (!reachable && now < due.deadline) continue;
    std::string commandId;
    std::optional<CommandCheckResult> firmwareResult;
    {
      std::lock_guard lock(uploadSessionMutex_);
      auto web = pendingWebUploads_.find(due.requestId);
      if (web == pendingWebUploads_.end() || !web->second.firmwareConfirmed ||
          web->second.webStarted)
        continue;
      // Set before the upload begins, so that onUploadAccepted files the acceptance as
      // WebInterface and the next tick does not send the image again.
      if (reachable) web->second.webStarted = true;
      // Clearing this takes the entry out of later passes, including when the device was
      // unreachable and webStarted stays false.
      web->second.firmwareConfirmed = false;
      web->second.startAt.reset();
      web->second.deadline.reset();
      firmwareResult = std::move(web->second.firmwareResult);
      // A moved-from optional still holds a value, so it has to be emptied explicitly.
      web->second.firmwareResult.reset();
      commandId = web->second.firmwareCommandId;
    }
    if (!reachable) {
      completeUploadCommand(commandId, due.requestId, makeFailureCheck(kWebNotReachable));
      completeFirmwareUpdateSession(due.requestId, FirmwareUpdateResult::Failure, kWebNotReachable,
                                    std::nullopt);
      coordinator_.closeRequest(due.requestId);
      continue;
    }
    tracker_.updateRequestStatus(due.requestId, "accepted", kStartingWeb);
    startFirmwareUpdateSession(due.requestId, due.deviceId, FirmwareUpdateKind::Upgrade,
                               kStartingWeb);
    const CommandResult started = uploadRunner_.uploadWebInterfaceBytesNoCallback(
        device, due.image, due.fileName, due.requestId);
    // Once the web upload has started, the firmware command that was kept open gets its stored
    // result. The web half is then confirmed through its own entry. A refused start fails both the
    // command and the session.
    if (started) {
      completeUploadCommand(commandId, due.requestId,
                            firmwareResult ? *firmwareResult : check(Kind::Success, ""));
    } else {
      completeUploadCommand(commandId, due.requestId, makeFailureCheck(kWebRefused));
      completeFirmwareUpdateSession(due.requestId, FirmwareUpdateResult::Failure, kWebRefused,
                                    std::nullopt);
    }
    coordinator_.closeRequest(due.requestId);
  }
}
