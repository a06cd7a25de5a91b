#pragma once

// Puts what the Sig-Net manager learns into the process's device graph: a node becomes one
// UnifiedDevice carrying its DeviceInfo under SIGNET with one port per endpoint; a sender
// seen on the wire becomes a device of its own, known by UUID alone. A node whose TUID is the
// RDM UID of a device another protocol created is merged into that device.
//
// The bridge owns the DeviceInfo records the unified devices point at. It rewrites a record
// only under the unified device manager's lock (readers reach it through the graph), and on
// destruction detaches every record it attached and removes its observed devices, so nothing
// in the graph is left pointing into freed memory. No lock of its own: the protocol manager
// calls it under the Sig-Net intake lock.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <vector>

#include "Manager.h"
#include "RdmUid.h"
#include "SignetDeviceInfo.h"
#include "Tuid.h"
#include "UnifiedDevice.h"
#include "Uuid.h"

class UnifiedDeviceManager;

namespace signet {

// DeviceInfo::bridgeValue bits of a record made from an observed sender.
inline constexpr uint16_t kBridgeObserved = 0x0001;
inline constexpr uint16_t kBridgeObservedEntry = 0x0002;

class SignetUnifiedDeviceBridge {
 public:
  static constexpr size_t kMaxNodeEntries = 256;
  static constexpr size_t kMaxObservedEntries = 256;

  struct NodeEntry {
    Tuid tuid{};
    Uuid uuid{};
    DeviceInfo info;
    bool uuidOnly = false;  // observed senders: never looked up by, nor created with, the IPv4
  };

  SignetUnifiedDeviceBridge();
  ~SignetUnifiedDeviceBridge();
  SignetUnifiedDeviceBridge(const SignetUnifiedDeviceBridge&) = delete;
  SignetUnifiedDeviceBridge& operator=(const SignetUnifiedDeviceBridge&) = delete;

  // Not owned; null turns every operation into a no-op.
  void setUnifiedDeviceManager(UnifiedDeviceManager* manager) { manager_ = manager; }
  UnifiedDeviceManager* unifiedDeviceManager() const { return manager_; }

  UnifiedDevice* updateNode(const DiscoveryUpdate& update);
  UnifiedDevice* updateObservedDevice(const ObservedDevice& observed);
  bool assignRdmUid(const Tuid& tuid, const RdmUid& uid);
  // Drops the working observed senders of the node that its own report now covers.
  size_t removeObservedDevicesOfNode(const Tuid& tuid);
  bool removeObservedDevice(const ObservedDevice& observed);
  // Observed entries only; node devices and their UUIDs stay.
  size_t clearObservedDevices();
  // Detaches every record from the graph and removes the observed devices; the node devices
  // stay in the graph without SIGNET. Called by the destructor.
  void detachAll();

  size_t nodeEntryCount() const { return nodes_.size(); }
  size_t observedEntryCount() const { return observed_.size(); }
  std::optional<Uuid> nodeUuid(const Tuid& tuid) const;

 private:
  NodeEntry* findNodeEntry(const Tuid& tuid);
  std::list<NodeEntry>::iterator findObservedEntry(const ObservedDevice& observed);
  UnifiedDevice* findUnifiedDevice(const NodeEntry& entry);
  UnifiedDevice* createUnifiedDevice(NodeEntry& entry);
  bool attachInfo(UnifiedDevice& device, NodeEntry& entry);
  // Removes the entry's device (when it exists) and erases the entry; false when refused.
  bool eraseObservedEntry(std::list<NodeEntry>::iterator it);
  static void updateEndpointPort(UnifiedDevice& device, const DeviceInfo& info);

  UnifiedDeviceManager* manager_ = nullptr;
  // Storage for every entry is reserved up front: the graph points into it.
  std::vector<NodeEntry> nodes_;
  std::list<NodeEntry> observed_;
};

// The TUID read as an RDM UID: manufacturer from bytes 0-1, device id from bytes 2-5.
RdmUid rdmUidOfTuid(const Tuid& tuid);

}  // namespace signet
