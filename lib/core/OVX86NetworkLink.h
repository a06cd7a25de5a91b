#pragma once

#include <cstdint>
#include <string>

#include "OVBasicNetworkLink.h"

// A network interface of the host, as the link manager enumerates it. Copied as a value.
class OVX86NetworkLink : public OVBasicNetworkLink {
 public:
  std::string name;         // the key of the link
  std::string description;  // the name again for interfaces of the primary enumeration
  uint32_t interfaceIndex = 0;
  IPv4 gateway;  // IPv4 default gateway, 0.0.0.0 when none
  std::string ipv6Address;
  std::string ipv6PrefixLength;
  std::string ipv6Gateway;
  bool usable = true;

  std::string getName() const override { return name; }
  bool isUsable() const override { return usable; }
};
