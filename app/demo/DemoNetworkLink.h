#pragma once

// A simulated network interface: a host link record with fixed values.

#include <cstdint>
#include <string>

#include "OVX86NetworkLink.h"

namespace mx::demo {

class DemoNetworkLink : public OVX86NetworkLink {
 public:
  DemoNetworkLink(const std::string& name, IPv4 address, IPv4 mask, MacAddress mac,
                  uint32_t interfaceIndex);
};

// The MAC of a generated link: 02:DE:00 (a locally administered prefix) and the low 24 bits
// of `number`.
MacAddress demoMacAddress(uint32_t number);

}  // namespace mx::demo
