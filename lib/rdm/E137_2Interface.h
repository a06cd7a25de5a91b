#pragma once

#include <array>
#include <cstdint>

namespace E137_2 {

// One network interface of an RDM device (ANSI E1.37-2): what the interface PIDs carry.
// Addresses hold the four wire bytes read big-endian (192.168.1.20 is 0xC0A80114).
struct Interface {
  uint32_t interfaceId = 0;
  uint16_t hardwareType = 0;
  std::array<char, 32> label{};
  std::array<uint8_t, 6> macAddress{};
  uint8_t dhcp = 0;  // DHCP mode; the DHCP status of a current-address answer
  uint8_t zeroconfMode = 0;
  uint8_t prefixLength = 0;
  uint32_t ipv4Address = 0;  // current and static address share it
  uint32_t defaultRoute = 0;

  friend bool operator==(const Interface&, const Interface&) = default;
};

}  // namespace E137_2
