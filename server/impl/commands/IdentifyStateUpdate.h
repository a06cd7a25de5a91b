#pragma once

// Writes a finished identify into the device's protocol records, so that the live view shows
// it before the next poll. The device is found by UUID; its address and UID are copied under
// the unified manager's lock, which is then released, and each record is written under its
// own table's lock, found again by key: a record gone meanwhile is skipped. Takes only the
// table locks and the unified manager's, so it may run inside the coordinator.

#include "Uuid.h"

class ArtNetRemoteDeviceManager;
class RdmDeviceInfoManager;
class UnifiedDeviceManager;
namespace OV::LLRP {
class LlrpDeviceManager;
}
namespace tolvex {
class TolvexManager;
}

// The tables a device's records live in; an absent table is skipped.
struct IdentifyStateTables {
  UnifiedDeviceManager* unified = nullptr;
  ArtNetRemoteDeviceManager* artNet = nullptr;
  RdmDeviceInfoManager* rdm = nullptr;
  OV::LLRP::LlrpDeviceManager* llrp = nullptr;
  tolvex::TolvexManager* tolvex = nullptr;
};

// Tolvex identify value 2 (on) or 0 (off); RDM and LLRP identify flags; the Art-Net node's
// Status1 indicator bits 01 (locate) or 11 (normal), its six low bits kept.
void applyIdentifyStateToDevice(const IdentifyStateTables& tables, const Uuid& device, bool on);
