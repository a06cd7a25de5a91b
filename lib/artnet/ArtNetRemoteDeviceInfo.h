#pragma once

// One Art-Net node of the controller's node table, with the key it is stored under, and the
// controller's own node as the table presents it.

#include <cstdint>
#include <map>
#include <string>

#include "ArtNetConnectionInfo.h"
#include "ArtNetDeviceInfo.h"
#include "ArtPollReplyMembers.h"
#include "IPv4.h"
#include "RemoteDeviceData.h"

// A node is known by the source address of its replies.
struct ArtNetDeviceIdentifier {
  IPv4 ip;
  friend auto operator<=>(const ArtNetDeviceIdentifier&, const ArtNetDeviceIdentifier&) = default;
};

struct ArtNetDeviceIdentifierLess {
  using is_transparent = void;
  bool operator()(const ArtNetDeviceIdentifier& a, const ArtNetDeviceIdentifier& b) const {
    return a.ip < b.ip;
  }
  bool operator()(const ArtNetDeviceIdentifier& a, IPv4 b) const { return a.ip < b; }
  bool operator()(IPv4 a, const ArtNetDeviceIdentifier& b) const { return a < b.ip; }
};

struct ArtNetRemoteDeviceInfo : util::RemoteDeviceData<ArtNetDeviceInfo, ArtNetConnectionInfo> {
  int64_t lastTodData = 0;     // microseconds of the process clock
  int64_t lastTodControl = 0;  // when we last sent an ArtTodControl
  int64_t lastTodRequest = 0;  // when we last sent an ArtTodRequest
  int64_t lastIpProgSent = 0;  // when we last sent an ArtIpProg (0: never)
  bool sourceOnly = false;     // an ArtDmx source that never answered our ArtPoll
  std::string sourceOnlyReason;
  int64_t sourceOnlyRefreshed = 0;  // when a source-only record last went to the unified model
  // When the record was made; it stays `unconfirmed` until the node is heard again a while
  // later (anyone can send one datagram from any address, a real node answers every ArtPoll).
  int64_t firstHeard = 0;

  // The default responder UID the node reports for `bindIndex`, or the zero UID.
  RdmUid defaultResponderUidOf(uint8_t bindIndex) const {
    const ArtPollReplyMembers* reply = bindIndexes.findValue(bindIndex);
    return reply != nullptr ? reply->defaultResponderUid() : RdmUid{};
  }
};

using ArtNetRemoteDeviceMap =
    std::map<ArtNetDeviceIdentifier, ArtNetRemoteDeviceInfo, ArtNetDeviceIdentifierLess>;

// The controller's own node: its reply image and where it sends from.
struct ArtNetLocalDeviceInfo : util::DeviceInfoBase {
  ArtPollReplyMembers reply = ArtPollReplyMembers::empty();
  ArtNetConnectionInfo connection;
};
