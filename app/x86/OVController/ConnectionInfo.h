#pragma once

// Where a received datagram came from and where it arrived.

#include <cstdint>

#include "ConnectionInfoBase.h"
#include "IPv4.h"

class OVNetworkLinkInterface;

class ConnectionInfo : public util::ConnectionInfoBase {
 public:
  IPv4 sourceIp;
  // The address of the receiving link; 0.0.0.0 for a socket bound to no link.
  IPv4 localIp;
  // True when the receive path set `localIp` itself rather than from the socket's bound
  // address; our own sockets never do.
  bool localIpKnown = false;
  uint16_t sourcePort = 0;
  uint16_t localPort = 0;
  // The link the receiving socket is bound to; owned by the link manager.
  OVNetworkLinkInterface* link = nullptr;
  // The datagram's own destination as the receiving socket saw it: one of this host's
  // unicast addresses (`destinationIsLocal`), a broadcast address or a multicast group;
  // 0.0.0.0 when the socket cannot tell. The socket layer uses it to hand a datagram to the
  // right one of several links that share one interface.
  IPv4 destinationIp;
  bool destinationIsLocal = false;
};
