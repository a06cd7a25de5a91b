#include "RdmDeviceInfoManager.h"

#include <algorithm>
#include <exception>
#include <sstream>

#include "EstaManufacturerId.h"
#include "OVLogging.h"
#include "UnifiedDeviceManager.h"

RdmDeviceInfoManager::RecordLock::RecordLock(RdmDeviceInfoManager& table) : table_(table) {
  table_.lockRecords();
}

RdmDeviceInfoManager::RecordLock::~RecordLock() { table_.unlockRecords(); }

RdmDeviceInfoManager::RdmDeviceInfoManager(MonotonicNanos clock)
    : local_(RdmUid(ownEstaManufacturerId, 1)), clock_(std::move(clock)) {}

RdmDeviceInfoManager::~RdmDeviceInfoManager() = default;

void RdmDeviceInfoManager::lockRecords() {
  mutex_.lock();
  ++lockDepth_;
}

void RdmDeviceInfoManager::unlockRecords() {
  std::vector<Notice> notices;
  if (--lockDepth_ == 0) notices.swap(pending_);
  mutex_.unlock();
  if (!notices.empty()) deliver(notices);
}

void RdmDeviceInfoManager::deliver(std::vector<Notice>& notices) {
  for (Notice& notice : notices) {
    try {
      if (notice.newDevice) {
        notice.newDevice(notice.uid);
      } else if (notice.fieldChange) {
        notice.fieldChange(notice.uid, notice.pid, notice.bytes.data(), notice.bytes.size());
      }
    } catch (const std::exception& error) {
      OVPLOG_WARNING << "RDM device callback for " << rdmUidText(notice.uid)
                     << " failed: " << error.what();
    } catch (...) {
      OVPLOG_WARNING << "RDM device callback for " << rdmUidText(notice.uid) << " failed";
    }
  }
}

RdmDevice* RdmDeviceInfoManager::getOrCreateRemoteDevice(const RdmUid& uid, bool notify) {
  RecordLock lock(*this);
  if (RdmDevice* existing = remote_.findValue(uid)) return existing;
  if (remote_.isFull() && !evictSilentRecord()) {
    warnTableFull(uid);
    return nullptr;
  }
  OVPLOG_INFO << "New RDM UID " << rdmUidText(uid);
  remote_.add(uid, RdmDevice(uid));
  RdmDevice* record = remote_.findValue(uid);
  if (notify && newDevice_) pending_.push_back(Notice{uid, newDevice_, {}, {}, {}});
  if (fieldChanged_) record->fieldChangedCallback = fieldChanged_;
  return record;
}

// Records are kept however long their devices stay silent, so UIDs that a flood listed and
// that never answered would hold a full table for good: a newcomer takes the place of the
// record silent longest. An answering or never-polled record is never pushed out.
bool RdmDeviceInfoManager::evictSilentRecord() {
  const auto oldest = util::longestUnheard(remote_, [](const auto& entry) {
    return entry.second.state == util::DeviceInfoBase::Silent;
  });
  if (oldest == remote_.end()) return false;
  if (unified_ != nullptr) {
    // The bridges take the unified lock before this table's: waiting for it here could
    // deadlock, so a busy model leaves the newcomer to its next answer.
    const auto held = unified_->tryLock();
    if (!held.owns_lock()) return false;
    unified_->detachDeviceInfo(&oldest->second);
  }
  if (const std::optional<uint32_t> suppressed = evictionNotes_.admit(clock_())) {
    OVPLOG_INFO << "RDM device table full: silent RDM UID " << rdmUidText(oldest->first)
                << " removed to make room" << WarningThrottle::suppressedText(*suppressed);
  }
  remote_.erase(oldest);
  // Links that name the record by the table's counter see it gone.
  ++changeCounter_;
  return true;
}

void RdmDeviceInfoManager::warnTableFull(const RdmUid& uid) {
  const std::optional<uint32_t> suppressed = fullWarnings_.admit(clock_());
  if (!suppressed) return;
  std::ostringstream text;
  text << "RDM device table full (" << RdmRemoteDevices::capacity << " devices): new RDM UID "
       << rdmUidText(uid) << " refused" << WarningThrottle::suppressedText(*suppressed);
  OVPLOG_WARNING << text.str();
}

RdmDevice* RdmDeviceInfoManager::markAnswered(const RdmUid& uid, int64_t nowMicros) {
  RecordLock lock(*this);
  RdmDevice* record = getOrCreateRemoteDevice(uid, true);
  if (record != nullptr) {
    record->lastSeen = nowMicros;
    record->state = util::DeviceInfoBase::Answering;
    record->unconfirmed = false;  // it answered us
  }
  return record;
}

RdmDevice* RdmDeviceInfoManager::getRemoteDevice(const RdmUid& uid) {
  RecordLock lock(*this);
  return remote_.findValue(uid);
}

RdmRemoteDevices& RdmDeviceInfoManager::getRemoteDevices() { return remote_; }

void RdmDeviceInfoManager::clearRemoteDevices() {
  RecordLock lock(*this);
  // Unified devices point at the records: detach them before the records go, in one hold of
  // the unified manager's lock so that no walker sees a half-detached graph.
  if (unified_ != nullptr && !remote_.empty()) {
    unified_->withLock([&] {
      for (auto& [uid, record] : remote_) unified_->detachDeviceInfo(&record);
    });
  }
  remote_.clear();
  ++changeCounter_;
}

void RdmDeviceInfoManager::checkDevicesForTimeouts(int64_t nowMicros) {
  RecordLock lock(*this);
  const int64_t timeoutMicros = timeoutMs_.load() * 1000;
  for (auto& [uid, record] : remote_) {
    if (nowMicros - record.lastSeen > timeoutMicros &&
        record.state != util::DeviceInfoBase::Silent) {
      OVPLOG_INFO << "RDM device " << rdmUidText(uid) << " timed out";
      record.state = util::DeviceInfoBase::Silent;
    }
  }
}

RdmDevice* RdmDeviceInfoManager::getLocalDevice() { return &local_; }

std::optional<RdmDevice> RdmDeviceInfoManager::copyRemoteDevice(const RdmUid& uid) {
  RecordLock lock(*this);
  if (const RdmDevice* record = remote_.findValue(uid)) return *record;
  return std::nullopt;
}

RdmDevice RdmDeviceInfoManager::copyLocalDevice() {
  RecordLock lock(*this);
  return local_;
}

RdmUid RdmDeviceInfoManager::localUid() {
  RecordLock lock(*this);
  return local_.uid;
}

void RdmDeviceInfoManager::setLocalUid(const RdmUid& uid) {
  RecordLock lock(*this);
  local_.uid = uid;
}

size_t RdmDeviceInfoManager::remoteDeviceCount() {
  RecordLock lock(*this);
  return remote_.size();
}

void RdmDeviceInfoManager::setFieldChangedCallback(RdmFieldChangedCallback callback) {
  RecordLock lock(*this);
  fieldChanged_ = std::move(callback);
  for (auto& [uid, record] : remote_) record.fieldChangedCallback = fieldChanged_;
}

void RdmDeviceInfoManager::setNewDeviceCallback(NewDeviceCallback callback) {
  RecordLock lock(*this);
  newDevice_ = std::move(callback);
}

void RdmDeviceInfoManager::setUnifiedDeviceManager(UnifiedDeviceManager* manager) {
  RecordLock lock(*this);
  unified_ = manager;
}

bool RdmDeviceInfoManager::isPidBlocked(uint16_t pid) {
  RecordLock lock(*this);
  return std::find(blockedPids_.begin(), blockedPids_.end(), pid) != blockedPids_.end();
}

void RdmDeviceInfoManager::setBlockedPids(std::vector<uint16_t> pids) {
  RecordLock lock(*this);
  blockedPids_ = std::move(pids);
}

std::vector<uint16_t> RdmDeviceInfoManager::blockedPids() {
  RecordLock lock(*this);
  return blockedPids_;
}

void RdmDeviceInfoManager::setAllSupportedPids(std::vector<uint16_t> pids) {
  RecordLock lock(*this);
  allSupportedPids_ = std::move(pids);
}

std::vector<uint16_t> RdmDeviceInfoManager::allSupportedPids() {
  RecordLock lock(*this);
  return allSupportedPids_;
}

void RdmDeviceInfoManager::setFactoryDefaultsApproval(FactoryDefaultsApproval approval) {
  RecordLock lock(*this);
  factoryDefaults_ = std::move(approval);
}

void RdmDeviceInfoManager::setResetApproval(ResetApproval approval) {
  RecordLock lock(*this);
  reset_ = std::move(approval);
}

void RdmDeviceInfoManager::setApplyConfigurationHook(ApplyConfigurationHook hook) {
  RecordLock lock(*this);
  applyConfiguration_ = std::move(hook);
}

void RdmDeviceInfoManager::setDhcpModeHook(DhcpModeHook hook) {
  RecordLock lock(*this);
  dhcpMode_ = std::move(hook);
}

void RdmDeviceInfoManager::queueFieldChange(const RdmDevice& device, rdm::RDMParameterID pid,
                                            const void* field, size_t length) {
  if (!device.fieldChangedCallback) return;
  RecordLock lock(*this);
  const auto* bytes = static_cast<const uint8_t*>(field);
  pending_.push_back(
      Notice{device.uid, {}, device.fieldChangedCallback, pid, {bytes, bytes + length}});
}
