#pragma once

// The link on which an Art-Net node was last heard, read under the node table's own lock:
// the tick may move or erase the node's record, but links live as long as the link manager.

#include "ArtNetRemoteDeviceManager.h"

namespace gateways {

inline OVNetworkLinkInterface* lastHeardLink(ArtNetRemoteDeviceManager& nodes, IPv4 node) {
  const auto lock = nodes.lock();
  const ArtNetRemoteDeviceInfo* record = nodes.findDeviceByIp(node);
  return record != nullptr ? record->connection().link : nullptr;
}

}  // namespace gateways
