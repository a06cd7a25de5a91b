#include "ResolvedDevice.h"

#include "INetworkManagers.h"
#include "RdmDeviceInfoManager.h"

ResolvedDevice::LockedLlrpInfo ResolvedDevice::lockLlrpInfo() const {
  if (llrpDevices == nullptr || networkManagers == nullptr) return {};
  TickLock tick = networkManagers->lockTick();
  // A clear since resolution erased the record; one under the same UID is another record.
  auto table = llrpDevices->lock();
  if (!llrpRef || llrpDevices->changeCounter() != llrpRef->changeCounter) return {};
  OV::LLRP::LlrpRemoteDevice* record = llrpDevices->getRemoteDevice(llrpRef->uid);
  if (record == nullptr) return {};
  return LockedLlrpInfo{std::move(tick),
                        OV::LLRP::LlrpDeviceManager::LockedLlrpInfo(std::move(table), record)};
}

std::optional<OV::LLRP::LlrpRemoteDeviceInfo> ResolvedDevice::copyLlrpInfo() const {
  LockedLlrpInfo locked = lockLlrpInfo();
  if (!locked) return std::nullopt;
  return *locked;
}

std::optional<RdmDevice> ResolvedDevice::copyRdmDevice() const {
  if (rdmDevices == nullptr || networkManagers == nullptr) return std::nullopt;
  TickLock tick = networkManagers->lockTick();
  return rdmDevices->withLock([&]() -> std::optional<RdmDevice> {
    if (!rdmRef || rdmDevices->changeCounter() != rdmRef->changeCounter) return std::nullopt;
    const RdmDevice* record = rdmDevices->getRemoteDevice(rdmRef->uid);
    if (record == nullptr) return std::nullopt;
    return *record;
  });
}
