#pragma once

// A view on the node table for the controller core: the Art-RDM routes and the parent and
// child links between Art-Net gateways and the RDM devices behind them. It holds only a
// reference to the table; every call takes the table's mutex.

#include <functional>
#include <vector>

#include "ArtNetTodManager.h"
#include "DeviceLink.h"
#include "RdmUid.h"

class ArtNetRemoteDeviceManager;

class ArtNetControllerDeviceTree {
 public:
  explicit ArtNetControllerDeviceTree(ArtNetRemoteDeviceManager& nodes) : nodes_(nodes) {}

  bool hasTodEntry(const RdmUid& uid) const;
  void forEachTodEntry(
      const std::function<bool(const RdmUid&, const ArtNetTodEntry&)>& predicate) const;
  // One link per route with a preferred advertiser, in UID order: ("ArtNet", "<gateway IPv4
  // as a decimal number>:<bind index>") to ("RDM", "<manufacturer>:<device>"), in decimal.
  std::vector<DeviceLink> links() const;

 private:
  ArtNetRemoteDeviceManager& nodes_;
};
