/*
 * Links the table of RDM devices to the unified device graph. Once a manager is set, each new UID
 * the table reports reaches onNewDevice, which attaches the table's record to a unified device or
 * creates one for it.
 */
#include "RdmUnifiedDeviceBridge.h"

#include "UnifiedDeviceManager.h"

RdmUnifiedDeviceBridge::~RdmUnifiedDeviceBridge() {
  if (installed_) devices_->setNewDeviceCallback({});
}

void RdmUnifiedDeviceBridge::setUnifiedDeviceManager(UnifiedDeviceManager* manager) {
  unified_.store(manager);
  devices_->setUnifiedDeviceManager(manager);
  // The manager is stored before the callback is installed, so the first call already finds it.
  // The callback captures this, which is why the destructor has to remove it.
  devices_->setNewDeviceCallback([this](const RdmUid& uid) { onNewDevice(uid); });
  installed_ = true;
}

void RdmUnifiedDeviceBridge::setFieldChangedCallback(RdmFieldChangedCallback callback) {
  devices_->setFieldChangedCallback(std::move(callback));
}

void RdmUnifiedDeviceBridge::onNewDevice(const RdmUid& uid) {
  UnifiedDeviceManager* unified = unified_.load();
  if (unified == nullptr) return;
  // The table's lock stays held around the unified manager's, so the record cannot be erased under
  // that lock between its lookup and its attachment.
  devices_->withLock([&] {
    RdmDevice* record = devices_->getRemoteDevice(uid);
    if (record == nullptr) return;  // cleared meanwhile
    unified->withLock([&] {
      using Protocol = UnifiedDevice::Protocol;
      if (UnifiedDevice* device = unified->findByRdmUid(uid)) {
        if (device->hasProtocol(Protocol::RDM)) {
          device->setDeviceInfo(Protocol::RDM, record);
        } else {
          device->addDevice(Protocol::RDM, record);
        }
        return;
      }
      UnifiedDevice device(
          UnifiedDeviceId(UnifiedDeviceId::generateUuid(), IPv4(), uid, zeroCid()));
      device.addDevice(Protocol::RDM, record);
      unified->addDevice(std::move(device));
    });
  });
}
