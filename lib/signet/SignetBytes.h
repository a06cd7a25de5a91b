#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace signet {

// Read-only bytes of a datagram, key or message; views never own what they point at.
using ByteView = std::span<const uint8_t>;
// A caller's 32-byte buffer (digests, keys).
using Bytes32Out = std::span<uint8_t, 32>;
using Bytes32View = std::span<const uint8_t, 32>;

inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// 0 to 15 for a hex digit of either case, -1 otherwise.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

inline std::string_view asText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace signet
