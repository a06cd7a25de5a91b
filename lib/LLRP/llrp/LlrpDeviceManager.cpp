#include "LlrpDeviceManager.h"

#include <new>

#include "OVLogging.h"
#include "UnifiedDeviceManager.h"

namespace OV::LLRP {

LlrpRemoteDevice* LlrpDeviceManager::getRemoteDevice(const RdmUid& uid) {
  std::lock_guard lock(mutex_);
  auto it = remote_.find(uid);
  return it == remote_.end() ? nullptr : &it->second;
}

LlrpRemoteDevice* LlrpDeviceManager::getOrInsertRemoteDevice(const RdmUid& uid, bool& inserted) {
  std::lock_guard lock(mutex_);
  inserted = false;
  if (LlrpRemoteDevice* found = getRemoteDevice(uid)) return found;
  try {
    remote_.emplace(uid, LlrpRemoteDevice());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  inserted = true;
  return getRemoteDevice(uid);
}

void LlrpDeviceManager::clearRemoteDevices() {
  std::lock_guard lock(mutex_);
  if (unified_ != nullptr && !remote_.empty()) {
    unified_->withLock([&] {
      for (auto& [uid, record] : remote_) {
        unified_->detachDeviceInfo(static_cast<const LlrpRemoteDeviceInfo*>(&record));
      }
    });
  }
  remote_.clear();
  changeCounter_.fetch_add(1);
}

void LlrpDeviceManager::checkDevicesForTimeouts(int64_t nowMicros) {
  std::lock_guard lock(mutex_);
  const int64_t limit = timeoutMs_.load() * 1000;
  for (auto& [uid, record] : remote_) {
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
