#pragma once

// The LLRP target table of one owner: the owner's own LLRP identity and the targets heard
// in probe replies, keyed by UID.
//
// One recursive mutex guards the identity, the map, its records and the change callback.
// Probe-reply handling, the bridge's writes into records (link, `identify`, `rdmLink`),
// expiry, clear and lockLlrpInfo hold it; the change callback and the observers run after
// it is released. Lock order: a port's intake lock, this mutex, the RDM device table's
// mutex, the unified manager's. Records are erased only by clearRemoteDevices, which first
// detaches them from the unified devices and then counts the change.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "DeviceManager.h"
#include "ILocalDeviceManager.h"
#include "IRemoteDeviceManager.h"
#include "LlrpRemoteDeviceInfo.h"

class UnifiedDeviceManager;

namespace OV::LLRP {

using LlrpRemoteDevices = std::map<RdmUid, LlrpRemoteDevice>;

class LlrpDeviceManager
    : public util::DeviceManager,
      public util::ILocalDeviceManager<LlrpLocalDeviceInfo>,
      public util::IRemoteDeviceManager<RdmUid, LlrpRemoteDevice, LlrpRemoteDevices> {
 public:
  using ChangeCallback = std::function<void(const RdmUid&)>;
  static constexpr int64_t kInitialTimeoutMs = 2000;

  // A target record held under the table's lock, or empty.
  class LockedLlrpInfo {
   public:
    LockedLlrpInfo() = default;
    LockedLlrpInfo(std::unique_lock<std::recursive_mutex> lock, LlrpRemoteDeviceInfo* info)
        : lock_(std::move(lock)), info_(info) {}
    explicit operator bool() const { return info_ != nullptr; }
    LlrpRemoteDeviceInfo* get() const { return info_; }
    LlrpRemoteDeviceInfo* operator->() const { return info_; }
    LlrpRemoteDeviceInfo& operator*() const { return *info_; }

   private:
    std::unique_lock<std::recursive_mutex> lock_;
    LlrpRemoteDeviceInfo* info_ = nullptr;
  };

  LlrpDeviceManager() = default;
  ~LlrpDeviceManager() override = default;
  LlrpDeviceManager(const LlrpDeviceManager&) = delete;
  LlrpDeviceManager& operator=(const LlrpDeviceManager&) = delete;

  template <class F>
  decltype(auto) withLock(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)();
  }
  std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex_); }

  // Accessors: pointers and the map are used under the lock.
  LlrpRemoteDevice* getRemoteDevice(const RdmUid& uid) override;
  LlrpRemoteDevices& getRemoteDevices() override { return remote_; }
  LlrpLocalDeviceInfo* getLocalDevice() override { return &local_; }
  // The record of the UID, inserted zero-filled when absent (`inserted` then true); null
  // when it cannot be stored. Call with the lock held.
  LlrpRemoteDevice* getOrInsertRemoteDevice(const RdmUid& uid, bool& inserted);

  // Detaches every record from the unified devices (under the unified manager's lock),
  // erases them all and counts the change, also for an empty table.
  void clearRemoteDevices() override;
  // Marks targets silent for more than the time-out as timed out (warned once).
  void checkDevicesForTimeouts(int64_t nowMicros) override;

  // Copies taken under the lock.
  LlrpLocalDeviceInfo copyLocalDevice();
  std::optional<LlrpRemoteDevice> copyRemoteDevice(const RdmUid& uid);
  size_t remoteDeviceCount();
  void setLocalIdentity(const RdmUid& uid, const AcnCid& cid);
  void setLocalDevice(const LlrpLocalDeviceInfo& local);

  // The record a unified device was resolved with, while the change counter still equals
  // `counterWhenResolved` and the record is this table's; empty otherwise.
  LockedLlrpInfo lockLlrpInfo(const util::DeviceInfoBase* record, uint32_t counterWhenResolved);
  std::optional<LlrpRemoteDeviceInfo> copyLlrpInfo(const util::DeviceInfoBase* record,
                                                   uint32_t counterWhenResolved);
  // Whether the record is one of this table's targets (call with the lock held).
  LlrpRemoteDevice* findRecord(const util::DeviceInfoBase* record);

  void setChangeCallback(ChangeCallback callback);
  // Calls the change callback; call with no table lock held.
  void notifyChange(const RdmUid& uid);
  // The unified manager whose devices may point at this table's records.
  void setUnifiedDeviceManager(UnifiedDeviceManager* manager);

  void setTimeoutMs(int64_t timeoutMs) { timeoutMs_.store(timeoutMs); }
  int64_t timeoutMs() const { return timeoutMs_.load(); }
  uint32_t changeCounter() const { return changeCounter_.load(); }

 private:
  std::recursive_mutex mutex_;
  ChangeCallback changeCallback_;
  LlrpLocalDeviceInfo local_;
  LlrpRemoteDevices remote_;
  std::atomic<uint32_t> changeCounter_{0};
  std::atomic<int64_t> timeoutMs_{kInitialTimeoutMs};
  UnifiedDeviceManager* unified_ = nullptr;
};

}  // namespace OV::LLRP
