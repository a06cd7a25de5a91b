#pragma once

#include <compare>
#include <cstdint>

// An IPv4 address with the first octet in the most significant byte; 0 means no address.
class IPv4 {
 public:
  constexpr IPv4() = default;
  constexpr explicit IPv4(uint32_t value) : value_(value) {}
  static constexpr IPv4 fromOctets(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return IPv4((uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d));
  }

  constexpr uint32_t value() const { return value_; }
  constexpr bool isEmpty() const { return value_ == 0; }
  constexpr uint8_t octet(int index) const { return uint8_t(value_ >> (24 - 8 * index)); }

  static constexpr int compare(IPv4 a, IPv4 b) {
    return a.value_ < b.value_ ? -1 : (a.value_ > b.value_ ? 1 : 0);
  }
  static constexpr IPv4 broadcastFor(IPv4 address, IPv4 mask) {
    return IPv4(address.value_ | ~mask.value_);
  }

  friend constexpr auto operator<=>(IPv4, IPv4) = default;

 private:
  uint32_t value_ = 0;
};
