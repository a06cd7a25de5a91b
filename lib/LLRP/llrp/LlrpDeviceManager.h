#pragma once

// The LLRP target table of one owner: the owner's own LLRP identity and the targets heard
// in probe replies, keyed by UID.
//
// One recursive mutex guards the identity, the map, its records and the change callback.
// Probe-reply handling, the bridge's writes into records (link, `identify`, `rdmLink`),
// expiry, clear and lockLlrpInfo hold it; the change callback and the observers run after
// it is released. Lock order: a port's intake lock, this mutex, the RDM device table's
// mutex, the unified manager's. Records are erased by clearRemoteDevices and, in a full
// table, by the eviction of a timed-out target for a new one; both first detach them from
// the unified devices and then count the change.
//
// Probe replies are outside input: the table holds at most kCapacity targets (a full table
// is logged, rate-limited, and refuses new targets while none has timed out), and the change
// callback, which starts the polling of a target, runs at most kNoticesPerSecond times a
// second after a burst of kNoticeBurst; later notices wait for releasePendingNotices.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "DeviceManager.h"
#include "ILocalDeviceManager.h"
#include "IRemoteDeviceManager.h"
#include "LlrpRemoteDeviceInfo.h"
#include "WarningThrottle.h"

class UnifiedDeviceManager;

namespace OV::LLRP {

using LlrpRemoteDevices = std::map<RdmUid, LlrpRemoteDevice>;

class LlrpDeviceManager
    : public util::DeviceManager,
      public util::ILocalDeviceManager<LlrpLocalDeviceInfo>,
      public util::IRemoteDeviceManager<RdmUid, LlrpRemoteDevice, LlrpRemoteDevices> {
 public:
  using ChangeCallback = std::function<void(const RdmUid&)>;
  // Monotonic microseconds, for the rate limits.
  using Clock = std::function<int64_t()>;
  static constexpr int64_t kInitialTimeoutMs = 2000;
  // As many targets as the RDM device table holds devices.
  static constexpr size_t kCapacity = 300;
  static constexpr uint32_t kNoticeBurst = 32;
  static constexpr uint32_t kNoticesPerSecond = 8;
  static constexpr int64_t kFullWarningIntervalMicros = 10'000'000;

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

  explicit LlrpDeviceManager(Clock clock = {});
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
  // when it cannot be stored (the table is full of answering targets). Call with the lock
  // held.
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
  // As notifyChange within the notice rate; beyond it the UID waits (once) for
  // releasePendingNotices. Call with no table lock held.
  void notifyChangeLimited(const RdmUid& uid);
  // Notifies the waiting UIDs the rate allows now, oldest first; the owner's tick calls it.
  void releasePendingNotices();
  size_t pendingNoticeCount();
  // The unified manager whose devices may point at this table's records.
  void setUnifiedDeviceManager(UnifiedDeviceManager* manager);

  void setTimeoutMs(int64_t timeoutMs) { timeoutMs_.store(timeoutMs); }
  int64_t timeoutMs() const { return timeoutMs_.load(); }
  uint32_t changeCounter() const { return changeCounter_.load(); }

 private:
  bool takeNoticeToken();
  bool evictTimedOutTarget();
  void warnFull(const RdmUid& refused);

  std::recursive_mutex mutex_;
  Clock clock_;
  ChangeCallback changeCallback_;
  // Token bucket of the notices, in thousandths of a notice; pending UIDs in arrival order.
  int64_t noticeMilliTokens_ = int64_t(kNoticeBurst) * 1000;
  int64_t noticeRefillAt_ = 0;
  bool noticeClockStarted_ = false;
  std::vector<RdmUid> pendingNotices_;
  WarningThrottle fullWarnings_{kFullWarningIntervalMicros};
  LlrpLocalDeviceInfo local_;
  LlrpRemoteDevices remote_;
  std::atomic<uint32_t> changeCounter_{0};
  std::atomic<int64_t> timeoutMs_{kInitialTimeoutMs};
  UnifiedDeviceManager* unified_ = nullptr;
};

}  // namespace OV::LLRP
