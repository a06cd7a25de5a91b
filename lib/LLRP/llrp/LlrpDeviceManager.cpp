/*
 * Keeps a table of LLRP targets by UID, bounded by kCapacity, together with the local device and a
 * rate-limited stream of change notices. Once the table is full, a newcomer gets in only by
 * replacing a timed-out target; the timeout check marks such targets but leaves them in the table.
 * One mutex guards this state and is taken again by nested calls, so it must be recursive. Lookups
 * hand out pointers into the table, and changeCounter_ moves whenever records are erased, which
 * tells holders that a pointer may be stale.
 */
#include "LlrpDeviceManager.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <string>

#include "OVLogging.h"
#include "UnifiedDeviceManager.h"

namespace OV::LLRP {

namespace {

int64_t steadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

LlrpDeviceManager::LlrpDeviceManager(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(steadyMicros)) {}

LlrpRemoteDevice* LlrpDeviceManager::getRemoteDevice(const RdmUid& uid) {
  std::lock_guard lock(mutex_);
  auto it = remote_.find(uid);
  return it == remote_.end() ? nullptr : &it->second;
}

// Null means that the table is full with no timed-out target to replace, or that memory ran out.
// inserted is true only when this call made the record.
LlrpRemoteDevice* LlrpDeviceManager::getOrInsertRemoteDevice(const RdmUid& uid, bool& inserted) {
  std::lock_guard lock(mutex_);
  inserted = false;
  if (LlrpRemoteDevice* found = getRemoteDevice(uid)) return found;
  if (remote_.size() >= kCapacity && !evictTimedOutTarget()) {
    warnFull(uid);
    return nullptr;
  }
  try {
    remote_.emplace(uid, LlrpRemoteDevice());
  } catch (const std::bad_alloc&) {
    OVLOG(3)
        .event("protocol.llrp.device_found")
        .metadata("uid", uid)
        .message("LLRP: could not add new device to manager");
    return nullptr;
  }
  inserted = true;
  return getRemoteDevice(uid);
}

// The target silent for longest among the timed-out ones makes room; an answering target is
// never pushed out by a newcomer.
bool LlrpDeviceManager::evictTimedOutTarget() {
  const auto oldest = util::longestUnheard(remote_, [](const auto& entry) {
    return entry.second.state == util::DeviceInfoBase::Silent;
  });
  if (oldest == remote_.end()) return false;
  if (unified_ != nullptr) {
    const auto* record = static_cast<const LlrpRemoteDeviceInfo*>(&oldest->second);
    unified_->withLock([&] { unified_->detachDeviceInfo(record); });
  }
  OVLOG(2)
      .event("protocol.llrp.device_found")
      .metadata("uid", oldest->first)
      .message("LLRP: timed-out target removed to make room");
  // This has to precede the erase below, since the UID is read from the record itself.
  std::erase(pendingNotices_, oldest->first);
  remote_.erase(oldest);
  // Resolved devices that held the record see it gone.
  changeCounter_.fetch_add(1);
  return true;
}

void LlrpDeviceManager::warnFull(const RdmUid& refused) {
  const std::optional<uint32_t> suppressed = fullWarnings_.admit(clock_());
  if (!suppressed) return;
  const std::string text = "LLRP target table full (" + std::to_string(kCapacity) +
                           " targets): new target refused" +
                           WarningThrottle::suppressedText(*suppressed);
  OVLOG(3).event("protocol.llrp.device_found").metadata("uid", refused).message(text);
}

// A token bucket counted in thousandths of a notice; the first call starts the clock and gains
// nothing. If kNoticesPerSecond were 10, a gap of 250000 microseconds would add 250000 * 10 / 1000
// = 2500, two and a half notices, up to the burst limit.
bool LlrpDeviceManager::takeNoticeToken() {
  const int64_t now = clock_();
  if (!noticeClockStarted_) {
    noticeClockStarted_ = true;
    noticeRefillAt_ = now;
  }
  if (now > noticeRefillAt_) {
    // Micros times notices per second, in thousandths of a notice: one per thousand.
    const int64_t gained = (now - noticeRefillAt_) * int64_t(kNoticesPerSecond) / 1000;
    noticeMilliTokens_ =
        std::min<int64_t>(noticeMilliTokens_ + gained, int64_t(kNoticeBurst) * 1000);
    noticeRefillAt_ = now;
  }
  if (noticeMilliTokens_ < 1000) return false;
  noticeMilliTokens_ -= 1000;
  return true;
}

void LlrpDeviceManager::notifyChangeLimited(const RdmUid& uid) {
  {
    std::lock_guard lock(mutex_);
    // One waiting notice per UID, and it keeps its place.
    if (std::find(pendingNotices_.begin(), pendingNotices_.end(), uid) != pendingNotices_.end())
      return;
    // While older notices wait, a new one queues behind them and spends no token, because the left
    // test already settles the condition. Otherwise it could overtake them.
    if (!pendingNotices_.empty() || !takeNoticeToken()) {
      pendingNotices_.push_back(uid);
      return;
    }
  }
  notifyChange(uid);
}

// Queued notices are sent only from here, oldest first and as far as the tokens reach, so this has
// to be called repeatedly. They leave the queue under the lock and are sent after its release.
void LlrpDeviceManager::releasePendingNotices() {
  std::vector<RdmUid> due;
  {
    std::lock_guard lock(mutex_);
    size_t taken = 0;
    while (taken < pendingNotices_.size() && takeNoticeToken()) ++taken;
    due.assign(pendingNotices_.begin(), pendingNotices_.begin() + ptrdiff_t(taken));
    pendingNotices_.erase(pendingNotices_.begin(), pendingNotices_.begin() + ptrdiff_t(taken));
  }
  for (const RdmUid& uid : due) notifyChange(uid);
}

size_t LlrpDeviceManager::pendingNoticeCount() {
  std::lock_guard lock(mutex_);
  return pendingNotices_.size();
}

void LlrpDeviceManager::clearRemoteDevices() {
  std::lock_guard lock(mutex_);
  if (unified_ != nullptr && !remote_.empty()) {
    // The lock order is mutex_ first, then the unified manager's lock, as in the eviction; taking
    // them the other way round elsewhere could deadlock. Records are detached before clear()
    // destroys them.
    unified_->withLock([&] {
      for (auto& [uid, record] : remote_) {
        unified_->detachDeviceInfo(static_cast<const LlrpRemoteDeviceInfo*>(&record));
      }
    });
  }
  remote_.clear();
  pendingNotices_.clear();
  changeCounter_.fetch_add(1);
}

void LlrpDeviceManager::checkDevicesForTimeouts(int64_t nowMicros) {
  std::lock_guard lock(mutex_);
  const int64_t limit = timeoutMs_.load() * 1000;
  for (auto& [uid, record] : remote_) {
    // Skipping silent targets keeps the warning to one per silence. The gap must exceed the limit:
    // with a timeout of 5000 ms, 5000000 microseconds still passes and 5000001 does not.
    if (record.state == util::DeviceInfoBase::Silent) continue;
    if (nowMicros - record.lastSeen > limit) {
      OVLOG(3)
          .event("protocol.llrp.device_found")
          .metadata("uid", uid)
          .message("LLRP device timed out");
      record.state = util::DeviceInfoBase::Silent;
    }
  }
}

LlrpLocalDeviceInfo LlrpDeviceManager::copyLocalDevice() {
  std::lock_guard lock(mutex_);
  return local_;
}

std::optional<LlrpRemoteDevice> LlrpDeviceManager::copyRemoteDevice(const RdmUid& uid) {
  std::lock_guard lock(mutex_);
  if (LlrpRemoteDevice* found = getRemoteDevice(uid)) return *found;
  return std::nullopt;
}

size_t LlrpDeviceManager::remoteDeviceCount() {
  std::lock_guard lock(mutex_);
  return remote_.size();
}

void LlrpDeviceManager::setLocalIdentity(const RdmUid& uid, const AcnCid& cid) {
  std::lock_guard lock(mutex_);
  local_.uid = uid;
  local_.cid = cid;
}

void LlrpDeviceManager::setLocalDevice(const LlrpLocalDeviceInfo& local) {
  std::lock_guard lock(mutex_);
  local_ = local;
}

// Compares addresses and never reads through record, so it may point to a record that is already
// gone.
LlrpRemoteDevice* LlrpDeviceManager::findRecord(const util::DeviceInfoBase* record) {
  std::lock_guard lock(mutex_);
  for (auto& [uid, candidate] : remote_) {
    if (static_cast<const util::DeviceInfoBase*>(
            static_cast<const LlrpRemoteDeviceInfo*>(&candidate)) == record) {
      return &candidate;
    }
  }
  return nullptr;
}

// An address match alone is not enough, as a new record can land where an erased one lay; the
// counter value from when the pointer was resolved rules that out. On success the lock moves into
// the result, so the record stays put while the caller uses it.
LlrpDeviceManager::LockedLlrpInfo LlrpDeviceManager::lockLlrpInfo(
    const util::DeviceInfoBase* record, uint32_t counterWhenResolved) {
  std::unique_lock lock(mutex_);
  // Only a clear erases records: with the counter unchanged the record is still alive.
  if (record == nullptr || changeCounter_.load() != counterWhenResolved) return {};
  LlrpRemoteDevice* found = findRecord(record);
  if (found == nullptr) return {};
  return LockedLlrpInfo(std::move(lock), found);
}

std::optional<LlrpRemoteDeviceInfo> LlrpDeviceManager::copyLlrpInfo(
    const util::DeviceInfoBase* record, uint32_t counterWhenResolved) {
  LockedLlrpInfo locked = lockLlrpInfo(record, counterWhenResolved);
  if (!locked) return std::nullopt;
  return *locked;
}

void LlrpDeviceManager::setChangeCallback(ChangeCallback callback) {
  std::lock_guard lock(mutex_);
  changeCallback_ = std::move(callback);
}

void LlrpDeviceManager::notifyChange(const RdmUid& uid) {
  ChangeCallback callback;
  {
    std::lock_guard lock(mutex_);
    // Working on a copy lets the callback run without the lock taken here, and even replace itself
    // through setChangeCallback.
    callback = changeCallback_;
  }
  if (!callback) return;
  try {
    callback(uid);
  } catch (const std::exception& error) {
    OVLOG(3)
        .event("protocol.llrp.device_found")
        .metadata("uid", uid)
        .error(error.what())
        .message("LLRP: change callback failed");
  }
}

void LlrpDeviceManager::setUnifiedDeviceManager(UnifiedDeviceManager* manager) {
  std::lock_guard lock(mutex_);
  unified_ = manager;
}

}  // namespace OV::LLRP
