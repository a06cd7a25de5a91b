#pragma once

// A device id resolved against the protocol tables for one operation: where the device sits
// in them and which RDM transports to try. The tables belong to the engines and change on
// the tick thread, so the RDM and LLRP records are found again by key under the tick lock,
// and refused once the table was cleared after resolution. Copyable; copies share the
// Tolvex client and the UI record, and it owns nothing else.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ITickLockSource.h"
#include "LlrpDeviceManager.h"
#include "RdmDevice.h"
#include "RdmDeviceInfoManager.h"
#include "RdmFrame.h"
#include "RdmUid.h"

class INetworkManagers;
class UnifiedDevice;
class UIDevice;
struct ArtNetRemoteDeviceInfo;
namespace tolvex {
class TolvexDevice;
}

struct ResolvedDevice {
  // How a record is found again: its UID and the table's change counter at resolution.
  struct TableRef {
    RdmUid uid;
    uint32_t changeCounter = 0;
  };

  // The current LLRP record, read while both the tick lock and the target table's lock are
  // held; empty (and no lock held) when there is none.
  struct LockedLlrpInfo {
    TickLock tickLock;
    OV::LLRP::LlrpDeviceManager::LockedLlrpInfo record;  // released before the tick lock
    explicit operator bool() const { return bool(record); }
    OV::LLRP::LlrpRemoteDeviceInfo* operator->() const { return record.get(); }
    OV::LLRP::LlrpRemoteDeviceInfo& operator*() const { return *record; }
  };

  // The current RDM record, read while the tick lock and the RDM table's lock are held;
  // empty (and no lock held) when there is none. The table's lock is released first.
  struct LockedRdmInfo {
    TickLock tickLock;
    std::unique_ptr<RdmDeviceInfoManager::RecordLock> tableLock;  // released before the tick lock
    RdmDevice* record = nullptr;
    explicit operator bool() const { return record != nullptr; }
    RdmDevice* operator->() const { return record; }
    RdmDevice& operator*() const { return *record; }
  };

  std::string deviceId;
  // The transports that reach the device, in the order to try them.
  std::vector<RdmTransport> rdmTransports;
  INetworkManagers* networkManagers = nullptr;
  RdmDeviceInfoManager* rdmDevices = nullptr;          // set when the device has an RDM record
  OV::LLRP::LlrpDeviceManager* llrpDevices = nullptr;  // set when it has an LLRP record
  UnifiedDevice* unifiedDevice = nullptr;              // null: the id named no device
  ArtNetRemoteDeviceInfo* artNetNode = nullptr;        // the node at the device's address
  std::optional<TableRef> llrpRef;
  std::optional<TableRef> rdmRef;
  std::shared_ptr<tolvex::TolvexDevice> tolvexDevice;
  std::shared_ptr<UIDevice> uiDevice;
  // An RDM record and a table-of-devices route with at least one advertising node.
  bool hasArtRdmRoute = false;

  // No lock taken by these three.
  std::optional<tolvex::TolvexDevice*> tolvexClient() const;
  bool hasSignet() const;
  // A device without a UI record is never read-only.
  bool isReadOnly() const;

  // These take the tick lock: never call them from inside a coordinator callback.
  LockedRdmInfo lockRdmInfo() const;
  LockedLlrpInfo lockLlrpInfo() const;
  bool hasRdmInfo() const;
  std::optional<RdmUid> findRdmDevice() const;
  std::optional<RdmDevice> copyRdmDevice() const;
  std::optional<OV::LLRP::LlrpRemoteDeviceInfo> copyLlrpInfo() const;
};
