#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

// Six bytes in transmission order.
class MacAddress {
 public:
  using Bytes = std::array<uint8_t, 6>;

  MacAddress() = default;
  static MacAddress fromBytes(const Bytes& bytes) {
    MacAddress mac;
    mac.bytes_ = bytes;
    return mac;
  }
  // Lenient parser kept for the text forms devices send: a 17-character text split at ':'.
  // A part without a leading hex digit throws std::invalid_argument; a value beyond 32 bits
  // throws std::out_of_range.
  static MacAddress fromString(std::string_view text);

  // Lower-case "0a:1b:2c:3d:4e:5f".
  std::string toString() const;

  const Bytes& bytes() const { return bytes_; }
  bool isZero() const { return bytes_ == Bytes{}; }

  friend auto operator<=>(const MacAddress&, const MacAddress&) = default;

 private:
  Bytes bytes_{};
};

std::ostream& operator<<(std::ostream& os, const MacAddress& mac);
