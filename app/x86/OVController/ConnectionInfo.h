#pragma once

// Where a received datagram came from and where it arrived.

#include <cstdint>

#include "ConnectionInfoBase.h"
#include "IPv4.h"

class OVNetworkLinkInterface;

class ConnectionInfo : public util::ConnectionInfoBase {
 public:
  IPv4 sourceIp;
  // The address the datagram arrived on: the receiving link's address, 0.0.0.0 for a socket
  // bound to no link (unless the receive path learnt it, see `localIpKnown`).
  IPv4 localIp;
  // True when the receive path set `localIp` from the datagram itself rather than from the
  // socket's bound address.
  bool localIpKnown = false;
  uint16_t sourcePort = 0;
  uint16_t localPort = 0;
  // The link the receiving socket is bound to; owned by the link manager.
  OVNetworkLinkInterface* link = nullptr;
};
