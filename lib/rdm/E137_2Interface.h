#pragma once

#include <array>
#include <cstdint>

namespace E137_2 {

// One network interface of an RDM device (ANSI E1.37-2): what the interface PIDs carry.
struct Interface {
  uint32_t interfaceId = 0;
  uint16_t hardwareType = 0;
  std::array<char, 32> label{};
  std::array<uint8_t, 6> hardwareAddress{};
  uint8_t dhcpMode = 0;
  uint8_t zeroconfMode = 0;
  uint32_t currentAddress = 0;  // network order
  uint8_t currentPrefixLength = 0;
  uint8_t dhcpStatus = 0;
  uint32_t staticAddress = 0;  // network order
  uint8_t staticPrefixLength = 0;
  uint32_t defaultRoute = 0;  // network order

  friend bool operator==(const Interface&, const Interface&) = default;
};

}  // namespace E137_2
