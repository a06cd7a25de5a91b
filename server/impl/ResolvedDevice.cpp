#include "ResolvedDevice.h"

#include "INetworkManagers.h"
#include "RdmDeviceInfoManager.h"
#include "UIDevice.h"
#include "UnifiedDevice.h"

std::optional<tolvex::TolvexDevice*> ResolvedDevice::tolvexClient() const {
  if (!tolvexDevice) return std::nullopt;
  return tolvexDevice.get();
}

bool ResolvedDevice::hasSignet() const {
  return unifiedDevice != nullptr && unifiedDevice->hasProtocol(UnifiedDevice::Protocol::SIGNET);
}

bool ResolvedDevice::isReadOnly() const { return uiDevice && uiDevice->getReadOnly(); }

ResolvedDevice::LockedRdmInfo ResolvedDevice::lockRdmInfo() const {
  if (rdmDevices == nullptr || networkManagers == nullptr) return {};
  LockedRdmInfo locked;
  locked.tickLock = networkManagers->lockTick();
  // A clear since resolution erased the record; one under the same UID is another record.
  if (!rdmRef || rdmDevices->changeCounter() != rdmRef->changeCounter) return locked;
  locked.tableLock = std::make_unique<RdmDeviceInfoManager::RecordLock>(*rdmDevices);
  locked.record = rdmDevices->getRemoteDevice(rdmRef->uid);
  if (locked.record == nullptr) locked.tableLock.reset();
  return locked;
}

bool ResolvedDevice::hasRdmInfo() const { return bool(lockRdmInfo()); }

std::optional<RdmUid> ResolvedDevice::findRdmDevice() const {
  LockedRdmInfo locked = lockRdmInfo();
  if (!locked) return std::nullopt;
  return locked->uid;
}

ResolvedDevice::LockedLlrpInfo ResolvedDevice::lockLlrpInfo() const {
  if (llrpDevices == nullptr || networkManagers == nullptr) return {};
  TickLock tick = networkManagers->lockTick();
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
  LockedRdmInfo locked = lockRdmInfo();
  if (!locked) return std::nullopt;
  return *locked;
}
