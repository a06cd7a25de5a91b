#pragma once

#include "OVNetworkLinkInterface.h"

// A link that stores its MAC, address and mask.
class OVBasicNetworkLink : public OVNetworkLinkInterface {
 public:
  // The placeholder MAC of a link whose adapter reports none.
  static constexpr MacAddress::Bytes kPlaceholderMac{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

  OVBasicNetworkLink() = default;
  OVBasicNetworkLink(IPv4 address, IPv4 mask) : address_(address), mask_(mask) {}

  MacAddress getMac() const override { return mac_; }
  IPv4 getIp() const override { return address_; }
  IPv4 getSubnetMask() const override { return mask_; }
  void setMac(MacAddress mac) override { mac_ = mac; }
  void setIp(IPv4 address) override { address_ = address; }
  void setSubnetMask(IPv4 mask) override { mask_ = mask; }

 private:
  MacAddress mac_ = MacAddress::fromBytes(kPlaceholderMac);
  IPv4 address_;
  IPv4 mask_;
};
