#pragma once

#include <compare>
#include <cstdint>

// A 15-bit Art-Net Port-Address: Net (7 bits) in the high byte, Sub-Net and Universe
// nibbles in the low byte.
struct ArtNetUniverseAddress {
  uint16_t portAddress = 0;

  constexpr ArtNetUniverseAddress() = default;
  constexpr explicit ArtNetUniverseAddress(uint16_t value) : portAddress(value) {}
  static constexpr ArtNetUniverseAddress fromNetAndAddress(uint8_t net, uint8_t address) {
    return ArtNetUniverseAddress(uint16_t((net & 0x7F) << 8 | address));
  }

  constexpr uint8_t net() const { return uint8_t((portAddress >> 8) & 0x7F); }
  constexpr uint8_t address() const { return uint8_t(portAddress); }

  friend constexpr auto operator<=>(const ArtNetUniverseAddress&,
                                    const ArtNetUniverseAddress&) = default;
};
