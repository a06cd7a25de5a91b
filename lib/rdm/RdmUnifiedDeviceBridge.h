#pragma once

// Makes every newly heard RDM UID a unified device, or attaches its record to the unified
// device that already carries the UID. The unified device points at the table's record; the
// table detaches its records before it erases them.

#include <atomic>

#include "RdmDeviceInfoManager.h"

class UnifiedDeviceManager;

class RdmUnifiedDeviceBridge {
 public:
  explicit RdmUnifiedDeviceBridge(RdmDeviceInfoManager* devices) : devices_(devices) {}
  // Takes its callback back from the table, which may outlive it.
  ~RdmUnifiedDeviceBridge();
  RdmUnifiedDeviceBridge(const RdmUnifiedDeviceBridge&) = delete;
  RdmUnifiedDeviceBridge& operator=(const RdmUnifiedDeviceBridge&) = delete;

  // Stores the manager and installs the bridge as the table's new-device callback.
  void setUnifiedDeviceManager(UnifiedDeviceManager* manager);
  void setFieldChangedCallback(RdmFieldChangedCallback callback);

  // The new-device callback: runs with no lock held; takes the table's lock, then the
  // unified manager's.
  void onNewDevice(const RdmUid& uid);

 private:
  RdmDeviceInfoManager* devices_;
  std::atomic<UnifiedDeviceManager*> unified_{nullptr};
  bool installed_ = false;
};
