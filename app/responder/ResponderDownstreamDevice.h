#pragma once

// One fixture behind a simulated node's Art-Net port: its own RDM table and engine. The
// device's RDM paths find it by UID; the device's `downstreamMutex` guards both the list and
// the map that hold these.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "RdmControllerManager.h"
#include "RdmDeviceInfoManager.h"
#include "RdmUid.h"

struct ResponderDownstreamDevice {
  uint8_t port = 0;  // 1-based, the bind index of its Art-Net port
  std::unique_ptr<RdmDeviceInfoManager> devices;
  std::unique_ptr<RdmControllerManager> controller;
  bool hasOwnDisabledPids = false;
};

struct RdmUidHash {
  size_t operator()(const RdmUid& uid) const { return std::hash<uint64_t>()(uid.toUint64()); }
};

using DownstreamDeviceMap = std::unordered_map<RdmUid, ResponderDownstreamDevice*, RdmUidHash>;
