#pragma once

// The RDM device table of one engine: the local RDM device and up to 300 remote devices
// keyed by UID.
//
// One recursive mutex guards the records, the container, the PID lists and the callbacks.
// Dispatches, getOrCreateRemoteDevice, expiry and clear hold it; other threads read a
// record under it (withLock) or take a copy. Pointers into the table stay valid only while
// it is held. While it is held nothing calls out of the engine: new-UID notices and field
// changes (as copied bytes) are queued and delivered once the outermost holder on a thread
// has released it. Lock order: a port's intake lock, this mutex, the unified manager's.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "DeviceManager.h"
#include "ILocalDeviceManager.h"
#include "IRemoteDeviceManager.h"
#include "MonotonicClock.h"
#include "RdmDevice.h"
#include "RdmDispatchResult.h"
#include "WarningThrottle.h"

class UnifiedDeviceManager;

using RdmRemoteDevices = StaticMultimap<RdmUid, RdmDevice, 300>;

class RdmDeviceInfoManager
    : public util::DeviceManager,
      public util::ILocalDeviceManager<RdmDevice>,
      public util::IRemoteDeviceManager<RdmUid, RdmDevice, RdmRemoteDevices> {
 public:
  static constexpr int64_t kDefaultTimeoutMs = 32000;
  static constexpr int64_t kFullTableWarningIntervalNanos = 10'000'000'000;

  using NewDeviceCallback = std::function<void(const RdmUid&)>;
  // Hooks run inside a dispatch, with the record lock held: they take only leaf locks.
  using FactoryDefaultsApproval =
      std::function<bool(const RdmFrame&, RdmDeviceInfoManager&, RdmDispatchResult&)>;
  using ResetApproval = std::function<bool(uint8_t, RdmDeviceInfoManager&, RdmDispatchResult&)>;
  using ApplyConfigurationHook = std::function<bool(uint32_t, const E137_2::Interface&)>;
  using DhcpModeHook = std::function<void(uint32_t, const E137_2::Interface&)>;

  // The record lock: recursive on one thread; the outermost release delivers the queued
  // notices with no lock held.
  class RecordLock {
   public:
    explicit RecordLock(RdmDeviceInfoManager& table);
    ~RecordLock();
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

   private:
    RdmDeviceInfoManager& table_;
  };

  explicit RdmDeviceInfoManager(MonotonicNanos clock = monotonicNanos);
  ~RdmDeviceInfoManager() override;
  RdmDeviceInfoManager(const RdmDeviceInfoManager&) = delete;
  // The table's injected monotonic clock (ns): the file-transfer session expiry reads it.
  int64_t monotonicNow() const { return clock_(); }
  RdmDeviceInfoManager& operator=(const RdmDeviceInfoManager&) = delete;

  template <class F>
  decltype(auto) withLock(F&& f) {
    RecordLock lock(*this);
    return std::forward<F>(f)();
  }

  // The record of the UID, created when absent (and the new-device callback told when
  // `notify`). When the table already holds 300 records the one silent longest makes room,
  // and with none silent the UID is refused with a rate-limited warning (null). Use the
  // pointer under the record lock.
  RdmDevice* getOrCreateRemoteDevice(const RdmUid& uid, bool notify);
  // What every receive path does after a status-0 dispatch: get or create the source record
  // with notification, stamp it with `nowMicros` and mark it answering.
  RdmDevice* markAnswered(const RdmUid& uid, int64_t nowMicros);

  RdmDevice* getRemoteDevice(const RdmUid& uid) override;
  RdmRemoteDevices& getRemoteDevices() override;
  // Detaches every record from the unified devices (under the unified manager's lock),
  // then erases them all and counts the change.
  void clearRemoteDevices() override;
  void checkDevicesForTimeouts(int64_t nowMicros) override;
  RdmDevice* getLocalDevice() override;

  // Copies taken under the lock, for readers on other threads.
  std::optional<RdmDevice> copyRemoteDevice(const RdmUid& uid);
  RdmDevice copyLocalDevice();
  RdmUid localUid();
  void setLocalUid(const RdmUid& uid);
  size_t remoteDeviceCount();

  void setFieldChangedCallback(RdmFieldChangedCallback callback);
  void setNewDeviceCallback(NewDeviceCallback callback);
  // The unified manager whose devices may point at this table's records.
  void setUnifiedDeviceManager(UnifiedDeviceManager* manager);

  void setTimeoutMs(int64_t timeoutMs) { timeoutMs_.store(timeoutMs); }
  int64_t timeoutMs() const { return timeoutMs_.load(); }
  uint32_t changeCounter() const { return changeCounter_.load(); }

  bool isPidBlocked(uint16_t pid);
  void setBlockedPids(std::vector<uint16_t> pids);
  std::vector<uint16_t> blockedPids();
  void setAllSupportedPids(std::vector<uint16_t> pids);
  std::vector<uint16_t> allSupportedPids();

  void setFactoryDefaultsApproval(FactoryDefaultsApproval approval);
  void setResetApproval(ResetApproval approval);
  void setApplyConfigurationHook(ApplyConfigurationHook hook);
  void setDhcpModeHook(DhcpModeHook hook);
  // Empty when not set; read under the lock by the handlers.
  const FactoryDefaultsApproval& factoryDefaultsApproval() const { return factoryDefaults_; }
  const ResetApproval& resetApproval() const { return reset_; }
  const ApplyConfigurationHook& applyConfigurationHook() const { return applyConfiguration_; }
  const DhcpModeHook& dhcpModeHook() const { return dhcpMode_; }

  // Queues a field change of a remote record (the bytes are copied) for delivery to the
  // record's field-change callback after the lock is released. Call with the lock held.
  void queueFieldChange(const RdmDevice& device, rdm::RDMParameterID pid, const void* field,
                        size_t length);

 private:
  struct Notice {
    RdmUid uid;
    NewDeviceCallback newDevice;          // set for a new-UID notice
    RdmFieldChangedCallback fieldChange;  // set for a field change
    rdm::RDMParameterID pid{};
    std::vector<uint8_t> bytes;
  };

  void lockRecords();
  void unlockRecords();
  static void deliver(std::vector<Notice>& notices);
  void warnTableFull(const RdmUid& uid);
  // Erases the record silent longest (detached from the unified devices first); false when
  // no record is silent.
  bool evictSilentRecord();

  std::recursive_mutex mutex_;
  int lockDepth_ = 0;            // under mutex_
  std::vector<Notice> pending_;  // under mutex_

  RdmFieldChangedCallback fieldChanged_;
  NewDeviceCallback newDevice_;
  UnifiedDeviceManager* unified_ = nullptr;
  std::atomic<int64_t> timeoutMs_{kDefaultTimeoutMs};
  std::atomic<uint32_t> changeCounter_{0};
  FactoryDefaultsApproval factoryDefaults_;
  ResetApproval reset_;
  ApplyConfigurationHook applyConfiguration_;
  DhcpModeHook dhcpMode_;
  std::vector<uint16_t> blockedPids_;
  std::vector<uint16_t> allSupportedPids_;
  RdmDevice local_;
  RdmRemoteDevices remote_{CapacityRule::Enforced};

  MonotonicNanos clock_;
  WarningThrottle fullWarnings_{kFullTableWarningIntervalNanos};   // under mutex_
  WarningThrottle evictionNotes_{kFullTableWarningIntervalNanos};  // under mutex_
};
