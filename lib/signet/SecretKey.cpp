#include "SecretKey.h"

#include <string.h>

namespace signet {

void wipeBytes(std::span<uint8_t> bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

SecretKey::SecretKey(Bytes32View bytes) {
  for (size_t i = 0; i < kSize; ++i) bytes_[i] = bytes[i];
}

SecretKey::~SecretKey() { wipe(); }

SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

std::optional<SecretKey> SecretKey::fromHex(std::string_view hex) {
  if (hex.size() != 2 * kSize) return std::nullopt;
  SecretKey key;
  for (size_t i = 0; i < kSize; ++i) {
    const int high = hexDigitValue(hex[2 * i]);
    const int low = hexDigitValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key.bytes_[i] = uint8_t(high << 4 | low);
  }
  return key;
}

bool SecretKey::isZero() const {
  uint8_t accumulated = 0;
  for (uint8_t b : bytes_) accumulated |= b;
  return accumulated == 0;
}

void SecretKey::wipe() { wipeBytes(bytes_); }

bool SecretKey::equals(const SecretKey& other) const {
  uint8_t difference = 0;
  for (size_t i = 0; i < kSize; ++i) difference |= bytes_[i] ^ other.bytes_[i];
  return difference == 0;
}

}  // namespace signet
