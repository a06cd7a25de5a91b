#pragma once

#include <compare>
#include <cstdint>

// Where a universe owner's frames come from: a kind of source, a sub-kind chosen by the
// owner's creator and the universe number within that kind.
struct UniverseAddress {
  static constexpr uint8_t SacnInputKind = 5;  // variant 0 the port, else a source's index
  static constexpr uint8_t SignetInputKind = 6;
  static constexpr uint8_t ArtNetInputKind = 10;  // universe: the 15-bit Port-Address
  static constexpr uint8_t MergerKind = 16;       // universe: a sequence number

  uint8_t kind = 0;
  uint8_t variant = 0;
  uint16_t universe = 0;

  // The address as log texts write it: kind * 2^24 + variant * 2^16 + universe.
  constexpr uint32_t toNumber() const {
    return uint32_t(kind) << 24 | uint32_t(variant) << 16 | universe;
  }

  // Ordered by kind, then variant, then universe.
  friend constexpr auto operator<=>(const UniverseAddress&, const UniverseAddress&) = default;
};
