#pragma once

// Mirrors LLRP into the unified device model: every probe reply makes sure one unified
// device carries the target's record and hangs under the root device; every RDM answer over
// LLRP makes sure one unified device carries the RDM record of the answering UID. It never
// gives a device a CID that belongs to a device with another RDM UID, nor an RDM UID that
// belongs to a device with another CID. Address changes go to the IP-change callback.
//
// Locks: the target table's, then the RDM device table's, then the unified manager's; the
// IP-change callback runs after all three are released.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "LlrpDeviceManager.h"
#include "LlrpHandler.h"

class RdmDeviceInfoManager;
class UnifiedDevice;
class UnifiedDeviceManager;

namespace OV::LLRP {

// Identity rules, on the manager's devices (call with its lock held).
bool cidConflicts(const UnifiedDevice& device, const AcnCid& cid);
bool isCompatible(const UnifiedDevice& device, const RdmUid& uid, const AcnCid& cid);
UnifiedDevice* findExistingDevice(UnifiedDeviceManager& manager, const RdmUid& uid,
                                  const AcnCid& cid);
bool mayTakeUid(UnifiedDeviceManager& manager, const UnifiedDevice& device, const RdmUid& uid,
                const AcnCid& cid);
bool mayTakeCid(UnifiedDeviceManager& manager, const UnifiedDevice& device, const RdmUid& uid,
                const AcnCid& cid);
RdmUid rdmUidForNewDevice(UnifiedDeviceManager& manager, const RdmUid& uid, const AcnCid& cid);
AcnCid cidForNewDevice(UnifiedDeviceManager& manager, const RdmUid& uid, const AcnCid& cid);

// The activity text the device pipeline records for an address change LLRP reported.
std::string llrpIpChangedActivityText(const std::string& deviceName, const std::string& oldIp,
                                      const std::string& newIp);

class LlrpUnifiedDeviceBridge : public ILlrpDiscoveryObserver {
 public:
  // (device UUID, old address, new address), addresses dotted.
  using IpChangedCallback =
      std::function<void(const Uuid&, const std::string& oldIp, const std::string& newIp)>;

  explicit LlrpUnifiedDeviceBridge(LlrpDeviceManager& targets) : targets_(targets) {}

  // Also hands the target table the manager, for detaching before a clear.
  void setUnifiedDeviceManager(UnifiedDeviceManager* manager);
  void setRdmDeviceTable(RdmDeviceInfoManager* devices) { rdmDevices_.store(devices); }
  void setIpChangedCallback(IpChangedCallback callback);

  bool onProbeReply(const RdmUid& uid, LlrpRemoteDevice& record) override;
  void onRdmResponse(const RdmUid& uid, const ConnectionInfo& source, RdmDevice& record,
                     const AcnCid& senderCid) override;

  // Creates the unified device of a target or repairs the existing one.
  void createOrRepairUnifiedDeviceForLlrpDevice(const RdmUid& uid, LlrpRemoteDevice& record);

 private:
  struct IpChange {
    Uuid uuid;
    IPv4 oldIp;
    IPv4 newIp;
  };

  void createOrRepairLocked(UnifiedDeviceManager& unified, const RdmUid& uid,
                            LlrpRemoteDevice& record, std::vector<IpChange>& changes);
  void repairIdentityLocked(UnifiedDeviceManager& unified, UnifiedDevice& device, const RdmUid& uid,
                            const AcnCid& cid, IPv4 address, std::vector<IpChange>& changes);
  void reportIpChanges(const std::vector<IpChange>& changes);

  LlrpDeviceManager& targets_;
  std::atomic<UnifiedDeviceManager*> unified_{nullptr};
  std::atomic<RdmDeviceInfoManager*> rdmDevices_{nullptr};
  std::mutex callbackMutex_;  // guards the function, not its calls
  IpChangedCallback ipChangedCallback_;
};

}  // namespace OV::LLRP
