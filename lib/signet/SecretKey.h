#pragma once

// A 32-byte Sig-Net key (K0 or a role key). It wipes its bytes when destroyed and when moved
// from, cannot be copied by accident, and deliberately has no stream operator and no
// formatter, so a key cannot end up in a log line.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "SignetBytes.h"

namespace signet {

class SecretKey {
 public:
  static constexpr size_t kSize = 32;

  SecretKey() = default;
  explicit SecretKey(Bytes32View bytes);
  ~SecretKey();

  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;

  // An explicit copy, for the few holders that must keep their own.
  SecretKey copy() const { return SecretKey(bytes()); }

  // Exactly 64 hex digits of either case; nothing otherwise.
  static std::optional<SecretKey> fromHex(std::string_view hex);

  Bytes32View bytes() const { return Bytes32View(bytes_); }
  Bytes32Out mutableBytes() { return Bytes32Out(bytes_); }
  bool isZero() const;
  void wipe();

  // Compares every byte, without an early exit.
  bool equals(const SecretKey& other) const;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// Overwrites bytes in a way the optimiser keeps.
void wipeBytes(std::span<uint8_t> bytes);

}  // namespace signet
