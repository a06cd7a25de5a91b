#pragma once

#include <array>
#include <cstdint>

namespace signet {

// The 6-byte identity of a Sig-Net device.
using Tuid = std::array<uint8_t, 6>;

// One endpoint of one device.
struct EndpointAddress {
  Tuid tuid{};
  uint16_t endpoint = 0;

  friend bool operator==(const EndpointAddress&, const EndpointAddress&) = default;
};

}  // namespace signet
