// Firmware update sessions and the quiet session. Three locks take part: the quiet-session
// lock, the upload-session lock and the callback lock. None is held while another is taken,
// and none while the network managers, the device-family client or the callback are called.

#include <algorithm>
#include <vector>

#include "DeviceController.h"
#include "INetworkController.h"
#include "INetworkManagers.h"
#include "OVLogging.h"
#include "StringFunctions.h"
#include "TolvexDevice.h"
#include "TolvexDeviceInfo.h"
#include "TolvexManager.h"
#include "UIDevice.h"
#include "UnifiedDevice.h"
#include "UnifiedDeviceManager.h"

namespace {

constexpr int32_t kInfo = 2;
constexpr int32_t kWarning = 3;
constexpr int kRequested = 0;
constexpr int kSucceeded = 1;
constexpr int kTimedOut = 5;
constexpr const char* kUpdateEvent = "api.device.firmware_update";

tolvex::TolvexDeviceInfo* tolvexRecord(UnifiedDevice& device) {
  return dynamic_cast<tolvex::TolvexDeviceInfo*>(
      device.getDeviceInfo(UnifiedDevice::Protocol::TOLVEX));
}

// States other than the two named ones, Unknown among them, read as "unknown", the same text
// firmwareUpdateSessionFor uses as its placeholder.
const char* connectionStateText(tolvex::TolvexConnectionState state) {
  switch (state) {
    case tolvex::TolvexConnectionState::Connected:
      return "connected";
    case tolvex::TolvexConnectionState::Disconnected:
      return "disconnected";
    default:
      return "unknown";
  }
}

// The result may point into `text`, so it is valid just as long as that string lives and stays
// unchanged. Here it is used within a single log expression.
const char* orNull(const std::string& text) { return text.empty() ? "(null)" : text.c_str(); }

}  // namespace

void DeviceController::setWallClock(WallClock wallClock) { wallClock_ = std::move(wallClock); }

// Takes the upload-session lock itself and returns a copy. Callers must hold neither that lock,
// which is not recursive, nor the quiet-session lock.
std::optional<std::string> DeviceController::deviceOfUpdateRequest(const std::string& requestId) {
  std::lock_guard lock(uploadSessionMutex_);
  auto found = updateRequestIndex_.find(requestId);
  if (found == updateRequestIndex_.end()) return std::nullopt;
  return found->second;
}

// Tells whether the node has been heard from after it accepted the image. A session that was never
// accepted, an id that does not parse and a node without a record all count as "not yet". It locks
// the managers, so it must be called without the upload-session lock.
bool DeviceController::deviceReportedSinceAcceptance(const FirmwareUpdateSession& session) {
  if (!session.acceptedAt) return false;
  const std::optional<Uuid> uuid = StringFunctions::parseUuid(session.deviceId);
  if (!uuid) return false;
  // The manager's order: its own lock, then the unified devices'.
  auto tolvexLock = networkManagers_.tolvexManager().lock();
  UnifiedDeviceManager& devices = networkManagers_.unifiedDeviceManager();
  auto lock = devices.lock();
  UnifiedDevice* device = devices.findByUuid(*uuid);
  tolvex::TolvexDeviceInfo* record = device != nullptr ? tolvexRecord(*device) : nullptr;
  // Dividing by 10 brings the acceptance time to the scale of lastSeenUs: an acceptedAt of 50000
  // is compared as 5000, so a last sighting at 5001 counts and one at 5000 does not.
  return record != nullptr && record->lastSeenUs > *session.acceptedAt / 10;
}

// Builds the snapshot in layers: placeholders first, then the controller's row, then the TOLVEX
// record for what is still missing, and the session on top. Without a session the result is an
// idle snapshot that still carries the device's address, versions and connection status.
mx::impl::FirmwareUpdateSessionSnapshot DeviceController::firmwareUpdateSessionFor(
    const std::string& deviceId) {
  // The session is copied so that the upload-session lock is free again before the controller and
  // the managers are called.
  std::optional<FirmwareUpdateSession> session;
  {
    std::lock_guard lock(uploadSessionMutex_);
    auto found = updateSessions_.find(deviceId);
    if (found != updateSessions_.end()) session = found->second;
  }

  mx::impl::FirmwareUpdateSessionSnapshot snapshot;
  snapshot.deviceId = deviceId;
  snapshot.stage = "idle";
  snapshot.phase = "idle";
  snapshot.ipAddress = "-";
  snapshot.firmwareVersion = "-";
  snapshot.webVersion = "-";
  snapshot.connectionStatus = "unknown";
  if (std::shared_ptr<UIDevice> row = networkController_.device(deviceId)) {
    if (!row->getIpAddress().empty()) snapshot.ipAddress = row->getIpAddress();
    if (!row->getConnectionStatus().empty()) snapshot.connectionStatus = row->getConnectionStatus();
  }
  if (const std::optional<Uuid> uuid = StringFunctions::parseUuid(deviceId)) {
    auto tolvexLock = networkManagers_.tolvexManager().lock();
    UnifiedDeviceManager& devices = networkManagers_.unifiedDeviceManager();
    auto lock = devices.lock();
    UnifiedDevice* device = devices.findByUuid(*uuid);
    if (tolvex::TolvexDeviceInfo* record = device != nullptr ? tolvexRecord(*device) : nullptr) {
      if (!record->firmwareVersion.empty()) snapshot.firmwareVersion = record->firmwareVersion;
      if (!record->webVersion.empty()) snapshot.webVersion = record->webVersion;
      // The controller's row takes precedence: the record supplies address and connection status
      // just where the placeholder is still in place. The versions come from the record alone.
      if (snapshot.ipAddress == "-" && record->ipv4 != 0)
        snapshot.ipAddress = StringFunctions::ipv4ToString(IPv4(record->ipv4));
      if (snapshot.connectionStatus == "unknown")
        snapshot.connectionStatus = connectionStateText(record->connectionState);
    }
  }
  if (!session) return snapshot;

  snapshot.requestId = session->requestId;
  snapshot.kind = firmwareUpdateKindText(session->kind);
  snapshot.stage = firmwareUpdateStageText(session->stage);
  snapshot.phase = firmwareUpdatePhaseFor(snapshot.stage, session->message);
  if (session->stage == FirmwareUpdateStage::Completed)
    snapshot.result = firmwareUpdateResultText(session->result);
  snapshot.message = session->message;
  snapshot.progress = session->progress;
  // Until the node reports again, its records still show the image it had before.
  if (session->stage != FirmwareUpdateStage::Completed ||
      (session->acceptedAt && !deviceReportedSinceAcceptance(*session))) {
    snapshot.ipAddress = "-";
    snapshot.firmwareVersion = "-";
    snapshot.webVersion = "-";
    // The update itself is done but the node has not been heard from, so the phase reads
    // "rebooting". Once deviceReportedSinceAcceptance turns true this block is skipped and the
    // phase becomes "completed" again.
    if (snapshot.stage == "completed" && snapshot.phase == "completed")
      snapshot.phase = "rebooting";
    // Before acceptance the connection status is hidden too; after it the live status stays
    // visible, so the node can be seen going away and coming back.
    if (!session->acceptedAt) snapshot.connectionStatus = "unknown";
  }
  return snapshot;
}

mx::impl::FirmwareUpdateSessionSnapshot DeviceController::getFirmwareUpdateSession(
    const std::string& deviceId) {
  return firmwareUpdateSessionFor(deviceId);
}

// Logs and notifies just when the snapshot differs from the one last published. It takes the
// upload-session lock twice, once inside firmwareUpdateSessionFor and once here, so callers must
// have released it.
void DeviceController::publishFirmwareUpdateSessionIfChanged(const std::string& deviceId) {
  mx::impl::FirmwareUpdateSessionSnapshot snapshot = firmwareUpdateSessionFor(deviceId);
  {
    std::lock_guard lock(uploadSessionMutex_);
    auto found = updateSessions_.find(deviceId);
    if (found == updateSessions_.end()) return;
    // The `published` flag lets the first snapshot through whatever it contains. The new one is
    // stored before the notification goes out, so a repeated call with an unchanged state ends
    // here.
    if (found->second.published && found->second.lastPublished == snapshot) return;
    found->second.lastPublished = snapshot;
    found->second.published = true;
  }
  OVLOG(kInfo).message("Firmware update session state device=" + deviceId +
                       " requestId=" + orNull(snapshot.requestId) +
                       " kind=" + orNull(snapshot.kind) + " stage=" + orNull(snapshot.stage) +
                       " phase=" + orNull(snapshot.phase) + " result=" + orNull(snapshot.result) +
                       " message=" + orNull(snapshot.message));
  notifyFirmwareUpdateSessionChanged(deviceId);
}

// Gives the device a fresh session and replaces the one it had, so there is at most one per
// device. The index from request to device is updated under the same lock, which keeps the two
// maps in step.
void DeviceController::startFirmwareUpdateSession(const std::string& requestId,
                                                  const std::string& deviceId,
                                                  FirmwareUpdateKind kind,
                                                  const std::string& message) {
  {
    std::lock_guard lock(uploadSessionMutex_);
    std::optional<int64_t> acceptedAt;
    auto found = updateSessions_.find(deviceId);
    if (found != updateSessions_.end()) {
      // Starting the same request again keeps its acceptance time; a different request starts
      // without one.
      if (found->second.requestId == requestId) acceptedAt = found->second.acceptedAt;
      // The old request is taken out of the index so that its late progress or outcome no longer
      // finds a session. This has to come before the insertion below: with an unchanged request
      // id, erasing afterwards would remove the new entry.
      updateRequestIndex_.erase(found->second.requestId);
    }
    FirmwareUpdateSession session;
    session.requestId = requestId;
    session.deviceId = deviceId;
    session.kind = kind;
    session.message = message;
    session.acceptedAt = acceptedAt;
    updateSessions_[deviceId] = std::move(session);
    updateRequestIndex_[requestId] = deviceId;
  }
  publishFirmwareUpdateSessionIfChanged(deviceId);
}

// Runs `change` on the request's session under the upload-session lock, then publishes.
template <typename Change>
static bool changeSession(std::mutex& mutex, std::unordered_map<std::string, std::string>& index,
                          std::map<std::string, FirmwareUpdateSession>& sessions,
                          const std::string& requestId, std::string& deviceId, Change change) {
  // The lock ends with this function, and `true` tells the caller to publish, which needs the same
  // lock. `change` runs while it is held and so must not call back into methods that take it.
  std::lock_guard lock(mutex);
  auto indexed = index.find(requestId);
  if (indexed == index.end()) return false;
  auto found = sessions.find(indexed->second);
  // The session must still belong to this request; if the device has moved on to another one,
  // nothing is changed. `deviceId` is written just on success.
  if (found == sessions.end() || found->second.requestId != requestId) return false;
  deviceId = indexed->second;
  change(found->second);
  return true;
}

void DeviceController::onUploadProgress(const std::string& requestId, uint64_t sent,
                                        uint64_t total) {
  // With a total of zero there is no share to compute, so the report is ignored.
  if (total == 0) return;
  std::string deviceId;
  if (changeSession(uploadSessionMutex_, updateRequestIndex_, updateSessions_, requestId, deviceId,
                    [&](FirmwareUpdateSession& session) {
                      session.progress = uploadProgressPercent(sent, total);
                    }))
    publishFirmwareUpdateSessionIfChanged(deviceId);
}

void DeviceController::markFirmwareUpdateAccepted(const std::string& requestId,
                                                  FirmwareUpdateKind kind,
                                                  const std::string& message) {
  // The wall clock is used here because the value is later compared with the node's lastSeenUs.
  // The completion and clearing times come from clock_ and must not be mixed with it.
  const int64_t acceptedAt = wallClock_();
  std::string deviceId;
  if (changeSession(uploadSessionMutex_, updateRequestIndex_, updateSessions_, requestId, deviceId,
                    [&](FirmwareUpdateSession& session) {
                      session.stage = FirmwareUpdateStage::Accepted;
                      // Acceptance stands at a fixed 75, the same value getQuietUpdateSession
                      // reports for this stage.
                      session.progress = 75;
                      session.message = message;
                      session.kind = kind;
                      session.acceptedAt = acceptedAt;
                      // Drops a clearing time that was set earlier, so that
                      // expireFirmwareUpdateSessions does not remove a session that is still
                      // running.
                      session.clearAt.reset();
                    }))
    publishFirmwareUpdateSessionIfChanged(deviceId);
}

// Marks the session finished but leaves it in place, so clients can still read the result. With
// clearAt empty, the next expireFirmwareUpdateSessions pass decides when it goes.
void DeviceController::completeFirmwareUpdateSession(const std::string& requestId,
                                                     FirmwareUpdateResult result,
                                                     const std::string& message,
                                                     std::optional<int64_t> clearAt) {
  const int64_t now = clock_();
  std::string deviceId;
  if (changeSession(uploadSessionMutex_, updateRequestIndex_, updateSessions_, requestId, deviceId,
                    [&](FirmwareUpdateSession& session) {
                      session.stage = FirmwareUpdateStage::Completed;
                      session.progress = 100;
                      session.result = result;
                      session.message = message;
                      session.completedAt = now;
                      session.clearAt = clearAt;
                    }))
    publishFirmwareUpdateSessionIfChanged(deviceId);
}

namespace {

struct CompletionRow {
  FirmwareUpdateResult result;
  const char* defaultMessage;
  bool clearSoon;
};

// Maps a check to its result, its fallback message and whether clearing is scheduled at once.
// Success and failure are; partial success and timeout leave it to the expiry pass. For other
// kinds there is no final result, and nullopt keeps the session open.
std::optional<CompletionRow> completionRowFor(CommandCheckResult::Kind kind) {
  using Kind = CommandCheckResult::Kind;
  switch (kind) {
    case Kind::Success:
      return CompletionRow{FirmwareUpdateResult::Success, "Update completed successfully.", true};
    case Kind::PartialSuccess:
      return CompletionRow{FirmwareUpdateResult::PartialSuccess, "Update completed with warnings.",
                           false};
    case Kind::Failure:
      return CompletionRow{FirmwareUpdateResult::Failure, "Update failed.", true};
    case Kind::Timeout:
      return CompletionRow{FirmwareUpdateResult::Timeout, "Update timed out.", false};
    default:
      return std::nullopt;
  }
}

// Statuses that are not listed become a failure, so applyUpdateRequestOutcome ends up with a kind
// that completionRowFor can complete.
CommandCheckResult::Kind checkKindOf(RequestStatus status) {
  using Kind = CommandCheckResult::Kind;
  switch (status) {
    case RequestStatus::Succeeded:
      return Kind::Success;
    case RequestStatus::PartiallySucceeded:
      return Kind::PartialSuccess;
    case RequestStatus::TimedOut:
      return Kind::Timeout;
    default:
      return Kind::Failure;
  }
}

}  // namespace

void DeviceController::completeFirmwareUpdateSessionFromCheck(const std::string& requestId,
                                                              const CommandCheckResult& check) {
  const std::optional<CompletionRow> row = completionRowFor(check.kind);
  if (!row) return;
  // An empty clearAt does not mean the session stays for good: expireFirmwareUpdateSessions fills
  // it in, and the delay then counts from that pass.
  std::optional<int64_t> clearAt;
  if (row->clearSoon) clearAt = clock_() + kSessionClearDelayNs;
  completeFirmwareUpdateSession(
      requestId, row->result, check.message.empty() ? row->defaultMessage : check.message, clearAt);
}

// Final step of a request: it completes the session if nothing else has done so, then drops the
// upload and releases the request from the quiet session. The last two steps run even if the
// session is unknown or was completed before.
void DeviceController::applyUpdateRequestOutcome(const RequestOutcome& outcome) {
  // Starting with true means that a request without a session has nothing to complete.
  bool completed = true;
  if (std::optional<std::string> deviceId = deviceOfUpdateRequest(outcome.requestId)) {
    std::lock_guard lock(uploadSessionMutex_);
    auto found = updateSessions_.find(*deviceId);
    // The lock was released after the lookup, so the session may have been replaced or removed
    // since; both cases count as completed. The lock ends with this block, because completing the
    // session takes it again.
    completed = found == updateSessions_.end() || found->second.requestId != outcome.requestId ||
                found->second.stage == FirmwareUpdateStage::Completed;
  }
  if (!completed) {
    CommandCheckResult check;
    check.kind = checkKindOf(outcome.status);
    check.message = outcome.message;
    completeFirmwareUpdateSessionFromCheck(outcome.requestId, check);
  }
  forgetUpload(outcome.requestId);
  releaseQuietUpdateRequest(outcome.requestId);
}

// Runs in three steps: copy the sessions, find those whose node has yet to report, then set
// clearing times and remove what is due. Notifications follow once the lock is released.
void DeviceController::expireFirmwareUpdateSessions(int64_t now) {
  std::vector<FirmwareUpdateSession> sessions;
  {
    std::lock_guard lock(uploadSessionMutex_);
    for (const auto& [deviceId, session] : updateSessions_) sessions.push_back(session);
  }
  // Whether a node has reported reads the device records: that is done outside the lock.
  std::vector<std::string> waiting;
  for (const FirmwareUpdateSession& session : sessions) {
    // Puts a limit on the wait for a node that does not come back: from kSessionLongDoneNs after
    // completion the session counts as done and can be cleared like the others.
    const bool longDone = session.completedAt && now - *session.completedAt >= kSessionLongDoneNs;
    if (session.stage == FirmwareUpdateStage::Completed && session.acceptedAt && !longDone &&
        !deviceReportedSinceAcceptance(session))
      waiting.push_back(session.deviceId);
  }
  std::vector<std::string> removed;
  std::vector<std::string> remaining;
  {
    std::lock_guard lock(uploadSessionMutex_);
    for (auto it = updateSessions_.begin(); it != updateSessions_.end();) {
      FirmwareUpdateSession& session = it->second;
      if (session.stage == FirmwareUpdateStage::Completed) {
        // While the node is awaited the clearing time is wiped on each pass, even one set at
        // completion, so the delay starts after the node has reported. A pass at time 100 then
        // sets 100 + kSessionClearDelayNs, and the first pass at or after that time removes the
        // session.
        if (std::find(waiting.begin(), waiting.end(), it->first) != waiting.end())
          session.clearAt.reset();
        else if (!session.clearAt)
          session.clearAt = now + kSessionClearDelayNs;
      }
      if (session.clearAt && now >= *session.clearAt) {
        // The index entry goes together with the session. It has to be erased first, since
        // `session` refers into the map entry that is erased two lines below.
        updateRequestIndex_.erase(session.requestId);
        removed.push_back(it->first);
        it = updateSessions_.erase(it);
      } else {
        remaining.push_back(it->first);
        ++it;
      }
    }
  }
  for (const std::string& deviceId : removed) notifyFirmwareUpdateSessionChanged(deviceId);
  // Publishing the sessions that stay catches changes that come from the device records alone,
  // such as "rebooting" turning into "completed" once the node reports.
  for (const std::string& deviceId : remaining) publishFirmwareUpdateSessionIfChanged(deviceId);
}

// Opens the quiet session under `key` and pauses the tick monitoring. There is one session at a
// time: calling again with the same key returns true without pausing twice, and a different key is
// refused with false.
bool DeviceController::beginQuietUpdateSession(const std::string& key) {
  {
    std::lock_guard lock(quietSessionMutex_);
    if (quietSessionKey_) return *quietSessionKey_ == key;
    quietSessionKey_ = key;
    quietStartedAt_ = clock_();
  }
  // Called after the scope above has released the lock, as the managers are not called with it
  // held.
  networkManagers_.suspendTickMonitoring();
  OVLOG(kInfo)
      .event(kUpdateEvent)
      .requestId(key)
      .status(kRequested)
      .message("Paused outgoing device traffic for firmware update session");
  return true;
}

// Ties a request to the running quiet session, which lasts until the last such request is
// released. It returns false if no session is open under this key; adding the same request again
// succeeds without a second entry.
bool DeviceController::addQuietUpdateRequest(const std::string& key, const std::string& requestId) {
  {
    std::lock_guard lock(quietSessionMutex_);
    if (!quietSessionKey_ || *quietSessionKey_ != key) return false;
    auto known = quietRequestKeys_.find(requestId);
    if (known != quietRequestKeys_.end()) return known->second == key;
    quietRequestIds_.insert(requestId);
    quietRequestKeys_[requestId] = key;
  }
  constexpr const char* kTracking = "Tracking firmware update request in quiet session";
  if (key != requestId)
    OVLOG(kInfo).requestId(requestId).metadata("quietSession", key).message(kTracking);
  else
    OVLOG(kInfo).requestId(requestId).message(kTracking);
  return true;
}

void DeviceController::releaseQuietUpdateRequest(const std::string& requestId) {
  // Looked up before the quiet-session lock is taken, because it needs the upload-session lock and
  // the two are not held together.
  const std::optional<std::string> deviceId = deviceOfUpdateRequest(requestId);
  std::unique_lock lock(quietSessionMutex_);
  auto known = quietRequestKeys_.find(requestId);
  if (known == quietRequestKeys_.end()) return;
  // The key is copied because the erase below invalidates `known`, and ending the session still
  // needs it.
  const std::string key = known->second;
  quietRequestKeys_.erase(known);
  quietRequestIds_.erase(requestId);
  // The request leaves the set here, so its device is remembered for the refresh at the end of the
  // session. With r1 and r2 tracked, releasing r1 leaves the session open, and releasing r2
  // empties the set and ends it.
  if (deviceId) quietDeviceIds_.insert(*deviceId);
  if (quietRequestIds_.empty()) completeQuietUpdateSession(lock, key, false);
}

// Expects `lock` to hold the quiet-session lock and returns with it released in both cases. It
// resets the session state and posts endQuietSession for the work that calls the managers.
void DeviceController::completeQuietUpdateSession(std::unique_lock<std::mutex>& lock,
                                                  const std::string& key, bool timedOut) {
  // The session may have ended between the caller's own check and this call, as can happen during
  // an abort; then there is nothing left to end.
  if (!quietSessionKey_ || *quietSessionKey_ != key) {
    lock.unlock();
    return;
  }
  std::set<std::string> requestIds = std::move(quietRequestIds_);
  std::set<std::string> deviceIds = std::move(quietDeviceIds_);
  quietSessionKey_.reset();
  quietStartedAt_.reset();
  // A moved-from set is valid, but its content is unspecified, so both are cleared explicitly for
  // the next session.
  quietRequestIds_.clear();
  quietDeviceIds_.clear();
  quietRequestKeys_.clear();
  lock.unlock();
  // This can run inside the coordinator or an API call: resolving addresses waits for the tick.
  post([this, key, timedOut, requestIds = std::move(requestIds),
        deviceIds = std::move(deviceIds)]() mutable {
    endQuietSession(key, timedOut, std::move(requestIds), std::move(deviceIds));
  });
}

// Resumes the monitoring, opens a discovery window and then refreshes the TOLVEX devices that took
// part, so that their records catch up with the update.
void DeviceController::endQuietSession(const std::string& key, bool timedOut,
                                       std::set<std::string> requestIds,
                                       std::set<std::string> deviceIds) {
  networkManagers_.resumeTickMonitoring();
  networkManagers_.startDiscoveryWindow(kQuietDiscoveryWindowNs, false);
  networkManagers_.enterRdmBurstMode();
  if (networkManagers_.isTolvexEnabled()) {
    // The key names a request, not a node: each device of the session is refreshed at its
    // address.
    for (const std::string& requestId : requestIds)
      if (std::optional<std::string> deviceId = deviceOfUpdateRequest(requestId))
        deviceIds.insert(*deviceId);
    std::vector<std::string> addresses;
    {
      TickLock tickLock = networkManagers_.lockTick();
      UnifiedDeviceManager& devices = networkManagers_.unifiedDeviceManager();
      for (const std::string& deviceId : deviceIds) {
        const std::optional<Uuid> uuid = StringFunctions::parseUuid(deviceId);
        UnifiedDevice* device = uuid ? devices.findByUuid(*uuid) : nullptr;
        if (device != nullptr && device->getId().getIp().value() != 0)
          addresses.push_back(StringFunctions::ipv4ToString(device->getId().getIp()));
      }
    }
    // The addresses were gathered as text under the tick lock, so the refresh calls can run after
    // it is released without touching the device pointers.
    for (const std::string& address : addresses) networkManagers_.refreshTolvexDevice(address);
  }
  if (timedOut)
    OVLOG(kWarning)
        .event(kUpdateEvent)
        .requestId(key)
        .status(kTimedOut)
        .message("Forced recovery after firmware update session exceeded watchdog timeout");
  else
    OVLOG(kInfo)
        .event(kUpdateEvent)
        .requestId(key)
        .status(kSucceeded)
        .message("Resumed outgoing device traffic after firmware update session");
  // The empty id stands for a change that concerns no single device.
  notifyFirmwareUpdateSessionChanged("");
}

// Reports the requests still tracked, with their average progress. Requests that were already
// released are no longer in the set and do not count.
mx::impl::QuietUpdateSessionStatus DeviceController::getQuietUpdateSession() {
  mx::impl::QuietUpdateSessionStatus status;
  std::set<std::string> requestIds;
  {
    std::lock_guard lock(quietSessionMutex_);
    if (!quietSessionKey_) return status;
    status.active = true;
    status.sessionId = *quietSessionKey_;
    requestIds = quietRequestIds_;
  }
  // Taken after the scope above has released the quiet-session lock. It covers the index, the
  // sessions and the uploads read below.
  std::lock_guard lock(uploadSessionMutex_);
  int64_t sum = 0;
  for (const std::string& requestId : requestIds) {
    auto indexed = updateRequestIndex_.find(requestId);
    if (indexed == updateRequestIndex_.end()) continue;
    auto found = updateSessions_.find(indexed->second);
    if (found == updateSessions_.end()) continue;
    const FirmwareUpdateSession& session = found->second;
    mx::impl::QuietUpdateItem item;
    item.deviceId = session.deviceId;
    item.requestId = requestId;
    item.kind = firmwareUpdateKindText(session.kind);
    item.stage = firmwareUpdateStageText(session.stage);
    item.phase = firmwareUpdatePhaseFor(item.stage, session.message);
    item.message = session.message;
    auto upload = uploads_.find(requestId);
    // A request whose upload has been forgotten is left out entirely: neither its item nor its
    // progress enters the result.
    if (upload == uploads_.end()) continue;
    item.firmwareFilename = upload->second.firmwareFilename;
    item.webFilename = upload->second.webFilename;
    // An upload counts with its own percentage, an accepted one with 75 and a later stage with
    // 100. Items at 40, 75 and 100 add up to 215, and the integer division by 3 below gives 71.
    item.progress = session.stage == FirmwareUpdateStage::Uploading  ? int32_t(session.progress)
                    : session.stage == FirmwareUpdateStage::Accepted ? 75
                                                                     : 100;
    sum += item.progress;
    status.items.push_back(std::move(item));
  }
  // The check keeps the division from running with a count of zero when no request yields an item.
  if (!status.items.empty()) status.progress = int32_t(sum / int64_t(status.items.size()));
  return status;
}

// Cancels the devices' transfers, completes the sessions as failures and then ends the quiet
// session. It works on a copy of the request ids so that the lock is not held during those calls,
// and returns false if `sessionKey` is not the running session.
bool DeviceController::abortFirmwareUpdateSession(const std::string& sessionKey) {
  std::set<std::string> requestIds;
  {
    std::lock_guard lock(quietSessionMutex_);
    if (!quietSessionKey_ || *quietSessionKey_ != sessionKey) return false;
    requestIds = quietRequestIds_;
  }
  std::set<std::string> deviceIds;
  for (const std::string& requestId : requestIds) {
    // The device id must be read before forgetUpload drops the upload it comes from. The set makes
    // sure that a device with several requests is cancelled once.
    if (std::optional<UploadRequest> upload = uploadRequest(requestId))
      deviceIds.insert(upload->deviceId);
    forgetUpload(requestId);
  }
  for (const std::string& deviceId : deviceIds) {
    const ResolvedDevice device = resolveDevice(deviceId);
    if (device.tolvexDevice) device.tolvexDevice->cancel();
  }
  const int64_t clearAt = clock_() + kSessionClearDelayNs;
  for (const std::string& requestId : requestIds)
    completeFirmwareUpdateSession(requestId, FirmwareUpdateResult::Failure,
                                  "Update aborted by user.", clearAt);
  std::unique_lock lock(quietSessionMutex_);
  // The tracked ids were not released one by one, so they are still in place and endQuietSession
  // can find the devices to refresh through them.
  completeQuietUpdateSession(lock, sessionKey, false);
  return true;
}
