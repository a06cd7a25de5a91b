#pragma once

#include <string>

#include "IPv4.h"
#include "MacAddress.h"

// One network interface of the host (or of the simulated network): MAC, IPv4 address, mask.
class OVNetworkLinkInterface {
 public:
  virtual MacAddress getMac() const = 0;
  virtual IPv4 getIp() const = 0;
  virtual IPv4 getSubnetMask() const = 0;
  virtual void setMac(MacAddress mac) = 0;
  virtual void setIp(IPv4 address) = 0;
  virtual void setSubnetMask(IPv4 mask) = 0;
  virtual std::string getName() const { return {}; }
  // False when the link cannot carry multicast (no multicast, or a host mask).
  virtual bool isUsable() const { return true; }
  virtual IPv4 getBroadcastAddress() const { return IPv4::broadcastFor(getIp(), getSubnetMask()); }
  virtual ~OVNetworkLinkInterface() = default;

 protected:
  OVNetworkLinkInterface() = default;
  OVNetworkLinkInterface(const OVNetworkLinkInterface&) = default;
  OVNetworkLinkInterface& operator=(const OVNetworkLinkInterface&) = default;
};
