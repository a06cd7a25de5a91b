#pragma once

// One device as the pipeline sees it, with real RDM and LLRP tables and the tick lock of a
// controller that does not run, so tests resolve it as the device controller would.

#include <future>
#include <mutex>
#include <vector>

#include "LlrpDeviceManager.h"
#include "NetworkManagersStub.h"
#include "RdmDeviceInfoManager.h"
#include "ResolvedDevice.h"
#include "SignetDeviceInfo.h"
#include "TolvexManager.h"
#include "UnifiedDevice.h"
#include "UnifiedDeviceManager.h"

namespace mx::test {

class FakeTickLockSource : public NetworkManagersStub {
 public:
  TickLock lockTick() override { return TickLock(std::unique_lock(mutex_)); }
  UnifiedDeviceManager& unifiedDeviceManager() override { return unified_; }
  tolvex::TolvexManager& tolvexManager() override { return tolvex_; }
  bool isTolvexEnabled() override { return false; }
  bool isCommunicationPaused() override { return false; }
  void clearRdmPolling() override {}
  void suspendTickMonitoring() override {}
  void resumeTickMonitoring() override {}
  void setBindFailureCallback(BindFailureCallback) override {}
  void setBindRecoveredCallback(BindRecoveredCallback) override {}
  void setPortSharedCallback(PortSharedCallback) override {}
  void requestSensorRefresh(const RdmUid& uid, bool allowPassive) override {
    rdmPolls.emplace_back(uid, allowPassive);
  }
  std::vector<std::pair<RdmUid, bool>> rdmPolls;
  // Whether another thread holds the lock now (asked from a thread of its own).
  bool isHeld() {
    return std::async(std::launch::async,
                      [this] {
                        if (!mutex_.try_lock()) return true;
                        mutex_.unlock();
                        return false;
                      })
        .get();
  }

 private:
  std::mutex mutex_;
  UnifiedDeviceManager unified_;
  tolvex::TolvexManager tolvex_;
};

struct DeviceWorld {
  static constexpr Uuid kUuid = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x40, 0x61,
                                 0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
  static constexpr const char* kUuidText = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";
  RdmUid uid{0x7a70, 0x00c0ffee};

  FakeTickLockSource ticks;
  RdmDeviceInfoManager rdmTable;
  OV::LLRP::LlrpDeviceManager llrpTable;
  UnifiedDevice unified{UnifiedDeviceId(kUuid, IPv4(), RdmUid(), AcnCid{})};
  signet::DeviceInfo signetInfo;

  void addRdmRecord() {
    rdmTable.withLock([&] { rdmTable.getOrCreateRemoteDevice(uid, false); });
  }
  void addLlrpTarget(IPv4 address) {
    auto lock = llrpTable.lock();
    bool inserted = false;
    OV::LLRP::LlrpRemoteDevice* target = llrpTable.getOrInsertRemoteDevice(uid, inserted);
    target->uid = uid;
    target->ipv4 = address;
  }
  void addSignet(const signet::Tuid& tuid, uint16_t endpoint) {
    signetInfo.node.tuid = tuid;
    signetInfo.node.endpoint = endpoint;
    unified.addDevice(UnifiedDevice::Protocol::SIGNET, &signetInfo);
  }

  // As resolution fills it: references to the records the tables hold now.
  ResolvedDevice resolve(std::vector<RdmTransport> transports = {}, bool artRdmRoute = false) {
    ResolvedDevice device;
    device.rdmTransports = std::move(transports);
    device.networkManagers = &ticks;
    device.unifiedDevice = &unified;
    if (rdmTable.copyRemoteDevice(uid)) {
      device.rdmDevices = &rdmTable;
      device.rdmRef = ResolvedDevice::TableRef{uid, rdmTable.changeCounter()};
    }
    if (llrpTable.copyRemoteDevice(uid)) {
      device.llrpDevices = &llrpTable;
      device.llrpRef = ResolvedDevice::TableRef{uid, llrpTable.changeCounter()};
    }
    device.hasArtRdmRoute = artRdmRoute;
    return device;
  }
};

}  // namespace mx::test
