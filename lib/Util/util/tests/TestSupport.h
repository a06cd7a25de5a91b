#pragma once

// Shared pieces of the mx_util tests: a device record with a name, a protocol engine
// double that owns a small device table, and a manual clock.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceInfoBase.h"
#include "DeviceManager.h"
#include "IRemoteDeviceManager.h"
#include "IUnifiedDeviceProtocolManager.h"
#include "UnifiedDeviceManager.h"

namespace testing_support {

// A device record whose name shows up in status output.
struct NamedRecord : util::DeviceInfoBase {
  explicit NamedRecord(std::string name = {}) : name(std::move(name)) {}
  std::string displayName() const override { return name; }
  std::string name;
};

inline Uuid makeUuid(uint8_t first, uint8_t last = 0) {
  Uuid uuid{};
  uuid[0] = first;
  uuid[15] = last;
  return uuid;
}

inline AcnCid makeCid(uint8_t first) {
  AcnCid cid{};
  cid[0] = first;
  return cid;
}

// An engine with a table of records keyed by RDM UID. Like the real tables it detaches a
// record from the unified devices before it erases it, and keeps its devices in passive
// mode.
class FakeProtocolManager
    : public IUnifiedDeviceProtocolManager,
      public util::DeviceManager,
      public util::IRemoteDeviceManager<RdmUid, NamedRecord, std::map<RdmUid, NamedRecord>> {
 public:
  FakeProtocolManager(int index, std::string name, UnifiedDeviceManager* devices = nullptr,
                      int64_t timeoutMicros = 1'000'000)
      : index_(index), name_(std::move(name)), devices_(devices), timeout_(timeoutMicros) {}

  int protocolIndex() const override { return index_; }
  std::string name() const override { return name_; }
  void removeTimeoutedDevices(int64_t now) override {
    lastNow = now;
    ++timeoutCalls;
    if (getMode() == ProtocolMode::Passive) return;
    checkDevicesForTimeouts(now);
  }
  void setMode(ProtocolMode mode) override { mode_ = mode; }
  ProtocolMode getMode() const override { return mode_; }
  void clearDevices() override {
    ++clearCalls;
    clearRemoteDevices();
  }
  std::vector<DeviceLink> getDeviceLinks() const override { return {}; }

  // Removes the records silent for longer than the time-out.
  void checkDevicesForTimeouts(int64_t now) override {
    std::lock_guard lock(mutex_);
    for (auto it = table_.begin(); it != table_.end();) {
      if (now - it->second.lastSeen > timeout_) {
        detach(&it->second);
        it = table_.erase(it);
      } else {
        ++it;
      }
    }
  }

  NamedRecord* getRemoteDevice(const RdmUid& uid) override {
    std::lock_guard lock(mutex_);
    auto it = table_.find(uid);
    return it == table_.end() ? nullptr : &it->second;
  }
  std::map<RdmUid, NamedRecord>& getRemoteDevices() override { return table_; }
  void clearRemoteDevices() override {
    std::lock_guard lock(mutex_);
    for (auto& entry : table_) detach(&entry.second);
    table_.clear();
    changeCounter.fetch_add(1);
  }

  NamedRecord* getOrCreate(const RdmUid& uid, int64_t now) {
    std::lock_guard lock(mutex_);
    NamedRecord& record = table_[uid];
    record.lastSeen = now;
    record.state = util::DeviceInfoBase::Answering;
    return &record;
  }
  bool erase(const RdmUid& uid) {
    std::lock_guard lock(mutex_);
    auto it = table_.find(uid);
    if (it == table_.end()) return false;
    detach(&it->second);
    table_.erase(it);
    return true;
  }
  // Lock order as in the engines: the table's lock, then the unified device manager's.
  template <class F>
  decltype(auto) withTableLock(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)();
  }

  std::atomic<int> timeoutCalls{0};
  std::atomic<int> clearCalls{0};
  std::atomic<int64_t> lastNow{0};
  std::atomic<uint32_t> changeCounter{0};

 private:
  void detach(const NamedRecord* record) {
    if (devices_ != nullptr) devices_->detachDeviceInfo(record);
  }

  int index_;
  std::string name_;
  UnifiedDeviceManager* devices_;
  int64_t timeout_;
  ProtocolMode mode_ = ProtocolMode::Active;
  std::recursive_mutex mutex_;
  std::map<RdmUid, NamedRecord> table_;
};

class ManualClock {
 public:
  explicit ManualClock(int64_t start) : now_(start) {}
  int64_t now() const { return now_.load(); }
  void set(int64_t micros) { now_.store(micros); }
  void advance(int64_t micros) { now_.fetch_add(micros); }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace testing_support
