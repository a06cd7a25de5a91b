#pragma once

// A device id resolved against the protocol tables for one operation: where the device sits
// in them and which RDM transports to try. The tables belong to the engines and change on
// the tick thread, so the RDM and LLRP records are found again by key under the tick lock,
// and refused once the table was cleared after resolution. Copyable; it owns nothing.

#include <cstdint>
#include <optional>
#include <vector>

#include "ITickLockSource.h"
#include "LlrpDeviceManager.h"
#include "RdmDevice.h"
#include "RdmFrame.h"
#include "RdmUid.h"

class INetworkManagers;
class RdmDeviceInfoManager;
class UnifiedDevice;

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

  // The transports that reach the device, in the order to try them.
  std::vector<RdmTransport> rdmTransports;
  INetworkManagers* networkManagers = nullptr;
  RdmDeviceInfoManager* rdmDevices = nullptr;          // set when the device has an RDM record
  OV::LLRP::LlrpDeviceManager* llrpDevices = nullptr;  // set when it has an LLRP record
  UnifiedDevice* unifiedDevice = nullptr;
  std::optional<TableRef> llrpRef;
  std::optional<TableRef> rdmRef;
  // An RDM record and a table-of-devices route with at least one advertising node.
  bool hasArtRdmRoute = false;

  LockedLlrpInfo lockLlrpInfo() const;
  std::optional<RdmDevice> copyRdmDevice() const;
  std::optional<OV::LLRP::LlrpRemoteDeviceInfo> copyLlrpInfo() const;
};
