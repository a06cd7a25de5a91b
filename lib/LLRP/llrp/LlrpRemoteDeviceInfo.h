#pragma once

// One LLRP target as the target table holds it, and the system's own LLRP identity.

#include <array>
#include <cstdint>
#include <optional>

#include "ConnectionInfo.h"
#include "DeviceInfoBase.h"
#include "IPv4.h"
#include "RdmUid.h"
#include "RemoteDeviceData.h"
#include "Uuid.h"

namespace OV::LLRP {

// Set by the bridge when an RDM answer came through the target: the UID that answered and
// the RDM device table's change counter at that moment.
struct LlrpRdmLink {
  RdmUid uid;
  uint32_t rdmTableChangeCounter = 0;
  friend bool operator==(const LlrpRdmLink&, const LlrpRdmLink&) = default;
};

// The fields a target and the local identity share.
struct LlrpIdentityFields {
  RdmUid uid;
  std::array<uint8_t, 6> hardwareAddress{};  // wire order
  uint8_t componentType = 0;
  IPv4 ipv4;  // where the last probe reply came from
  AcnCid cid{};
  bool identify = false;
  bool broker = false;  // only the local identity's value is read
  std::optional<LlrpRdmLink> rdmLink;
};

struct LlrpRemoteDeviceInfo : util::DeviceInfoBase, LlrpIdentityFields {};

struct LlrpLocalDeviceInfo : util::DeviceInfoBase, LlrpIdentityFields {};

// A target record: its info and the ConnectionInfo of its last probe reply.
using LlrpRemoteDevice = util::RemoteDeviceData<LlrpRemoteDeviceInfo, ConnectionInfo>;

}  // namespace OV::LLRP
