#pragma once

#include <cstdint>
#include <tuple>

// ANSI E1.20 unique id: manufacturer id and device id.
struct RdmUid {
  uint32_t deviceId = 0;
  uint16_t manufacturerId = 0;

  constexpr RdmUid() = default;
  constexpr RdmUid(uint16_t manufacturer, uint32_t device)
      : deviceId(device), manufacturerId(manufacturer) {}

  constexpr bool isZero() const { return deviceId == 0 && manufacturerId == 0; }
  constexpr uint64_t toUint64() const { return (uint64_t(manufacturerId) << 32) | deviceId; }

  friend constexpr bool operator==(const RdmUid&, const RdmUid&) = default;
  friend constexpr auto operator<=>(const RdmUid& a, const RdmUid& b) {
    return std::tie(a.manufacturerId, a.deviceId) <=> std::tie(b.manufacturerId, b.deviceId);
  }
};
