#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "DeviceManager.h"
#include "IProtocolManager.h"
#include "LogRateLimiter.h"
#include "StaticMultimap.h"
#include "UnifiedDevice.h"

// The process's device graph: owns every stored UnifiedDevice, indexes them by UUID, IPv4,
// RDM UID and CID, keeps the root device that stands for the controller, and holds the
// protocol engines so that they can be expired and cleared together.
//
// Every operation takes one recursive mutex. Look-ups return pointers to stored devices
// that stay valid until the device is removed or the manager cleared; a caller on another
// thread than the one that removes devices holds the lock across the look-up and every use
// of the pointer:
//
//   manager.withLock([&] {
//     if (UnifiedDevice* device = manager.findByIp(ip)) device->setName("Stage left");
//   });
//
// Lock order: an engine's own table lock, then this mutex. The manager never calls an
// engine while it holds the mutex.
class UnifiedDeviceManager : public util::DeviceManager {
 public:
  // Devices the model holds; the demo venue alone brings 15 nodes and 200 RDM children. A
  // device beyond it is refused (logged, rate-limited).
  static constexpr size_t kUnifiedDeviceCapacity = 256;
  using UuidIndex = StaticMultimap<Uuid, UnifiedDevice*, kUnifiedDeviceCapacity>;
  using RdmUidIndex = StaticMultimap<RdmUid, UnifiedDevice*, kUnifiedDeviceCapacity>;
  using IpIndex = StaticMultimap<IPv4, UnifiedDevice*, kUnifiedDeviceCapacity>;
  using CidIndex = StaticMultimap<AcnCid, UnifiedDevice*, kUnifiedDeviceCapacity>;
  using ProtocolManagerTable = StaticMultimap<UnifiedDevice::Protocol, IProtocolManager*, 10>;

  UnifiedDeviceManager();
  ~UnifiedDeviceManager() override;
  UnifiedDeviceManager(const UnifiedDeviceManager&) = delete;
  UnifiedDeviceManager& operator=(const UnifiedDeviceManager&) = delete;

  // Runs `f` with the manager's mutex held; the mutex is re-entrant on one thread.
  template <class F>
  decltype(auto) withLock(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)();
  }
  std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex_); }
  // For a caller that holds a protocol table's lock, which other threads take after this one:
  // it must not wait here. The lock is owned when the thread holds it already.
  std::unique_lock<std::recursive_mutex> tryLock() {
    return std::unique_lock(mutex_, std::try_to_lock);
  }

  // Stores a copy unless its UUID, RDM UID or CID is stored, or its IPv4 is stored and it
  // has no CID. The copy's ports are owned by the copy; find it with findByUuid.
  bool addDevice(UnifiedDevice device);
  // Removes a stored device and every reference to it; its children stay stored with no
  // parent. `parent` null: the device's own parent.
  bool removeDevice(UnifiedDevice* parent, UnifiedDevice* device);

  UnifiedDevice* findByUuid(const Uuid& uuid);
  UnifiedDevice* findByIp(IPv4 ip);
  UnifiedDevice* findByRdmUid(const RdmUid& rdmUid);
  UnifiedDevice* findByCid(const AcnCid& cid);
  UnifiedDevice* getRootDevice();

  // Copies made under the lock. They share the device-info records and point into the
  // graph: read those only while holding the lock.
  std::vector<UnifiedDevice> getAllDevices();
  IpIndex devicesByIp();
  size_t deviceCount();
  // Visits the stored devices in the order they were added until the visitor returns
  // false. The visitor may remove the device it is given, no other.
  void forEachDevice(const std::function<bool(UnifiedDevice&)>& visitor);

  // Re-index a stored device after the caller changed its identity.
  bool setDeviceIp(UnifiedDevice* device, IPv4 oldIp, IPv4 newIp);
  bool setDeviceRdmUid(UnifiedDevice* device, const RdmUid& oldUid, const RdmUid& newUid);
  bool setDeviceCid(UnifiedDevice* device, const AcnCid& oldCid, const AcnCid& newCid);
  // Gives a stored device a new UUID and retargets the ports aimed at the old one.
  bool reassignUuid(const Uuid& oldUuid, const Uuid& newUuid);

  // Removes every reference to a device-info record from the root and the stored devices.
  // A protocol table calls it before it erases or moves a record it attached. Returns the
  // number of references removed.
  size_t detachDeviceInfo(const util::DeviceInfoBase* record);
  // Removes the devices that only `record` made known (it, and RDM records, are all they
  // hold), with the RDM-only devices under them, and detaches `record` from the others.
  // Returns the number of devices removed.
  size_t forgetDevicesOf(const util::DeviceInfoBase* record);

  // Registers an engine under UnifiedDevice::Protocol mapped from its protocolIndex.
  bool addProtocolManager(IProtocolManager* manager);
  // The first engine registered under the protocol, or null.
  IProtocolManager* getProtocolManager(UnifiedDevice::Protocol protocol);
  // protocolIndex 0 ARTNET, 1 RDM, 2 LLRP, 3 SACN, 4 RDMNET, 5 TOLVEX, 6 SIGNET, else ARTNET.
  static UnifiedDevice::Protocol protocolForIndex(int protocolIndex);

  // Called once a tick. In a full model, removes the device silent longest: a leaf whose every
  // record has timed out (or that no record holds any more). Engines keep timed-out records,
  // so without it a flood kept up until its devices counted as real would hold the model full
  // after it stopped; a device refused meanwhile is taken at its next datagram. A device still
  // heard is never pushed out. True when one was removed.
  bool makeRoomWhenFull();

  // Every engine's removeTimeoutedDevices, called without the manager's lock.
  void checkDevicesForTimeouts(int64_t now) override;
  // Forgets every stored device, then lets every engine empty its own table.
  void clear();
  void clearAllDevices() { clear(); }

  // Logs the summary, the device inventory and the port topology.
  void printStatus();

 private:
  using DeviceSet = std::unordered_set<const UnifiedDevice*>;

  bool isStoredLocked(const UnifiedDevice* device) const;
  void adoptStoredCopyLocked(UnifiedDevice& stored);
  std::vector<IProtocolManager*> protocolManagersLocked() const;

  // `path`: the devices from the root down to `device`, which the walk does not enter again.
  size_t walkReachableDevicesByChildren(UnifiedDevice& device, DeviceSet& path);
  size_t walkReachableDevicesByPorts(UnifiedDevice& device, DeviceSet& path);
  std::string deviceInventory();
  void appendPortTree(std::string& out, UnifiedDevice& device, const std::string& prefix,
                      DeviceSet& path);

  ProtocolManagerTable protocolManagers_;
  std::list<UnifiedDevice> devices_;
  UuidIndex uuidIndex_;
  RdmUidIndex rdmUidIndex_;
  IpIndex ipIndex_;
  CidIndex cidIndex_;
  UnifiedDevice root_;
  std::recursive_mutex mutex_;
  LogRateLimiter tableFull_;
  LogRateLimiter roomMade_;
};
