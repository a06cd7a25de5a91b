#pragma once

// AES-256-GCM with a 12-byte nonce and a 16-byte tag, the one cipher of every sealed Sig-Net
// file. The callers lay out their own file formats around it.

#include <cstdint>
#include <span>

#include "SignetBytes.h"

namespace signet {

inline constexpr size_t kAesGcmNonceSize = 12;
inline constexpr size_t kAesGcmTagSize = 16;

// `cipherOut` must be as long as `plaintext`; false when any cipher step fails.
bool aesGcmSeal(ByteView plaintext, ByteView associatedData, Bytes32View key,
                std::span<const uint8_t, kAesGcmNonceSize> nonce, std::span<uint8_t> cipherOut,
                std::span<uint8_t, kAesGcmTagSize> tagOut);

// True only when the tag verifies; `plainOut` must be as long as `ciphertext` and is zeroed
// on failure.
bool aesGcmOpen(ByteView ciphertext, ByteView associatedData, Bytes32View key,
                std::span<const uint8_t, kAesGcmNonceSize> nonce,
                std::span<const uint8_t, kAesGcmTagSize> tag, std::span<uint8_t> plainOut);

}  // namespace signet
