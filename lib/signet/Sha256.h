#pragma once

// SHA-256 (FIPS 180-4), HMAC-SHA-256 (RFC 2104) and PBKDF2-HMAC-SHA-256 (RFC 8018), computed
// here rather than by a library so that the manager and the node role derive and check keys
// with the very same code. One-shot functions only.

#include <cstdint>

#include "SignetBytes.h"

namespace signet {

inline constexpr size_t kSha256DigestSize = 32;
inline constexpr size_t kSha256BlockSize = 64;

// Never fails; returns true.
bool sha256(ByteView data, Bytes32Out out);

// Keys longer than the 64-byte block are replaced by their digest, shorter ones zero-padded.
// Writes nothing and returns false only when a digest fails.
bool hmacSha256(ByteView key, ByteView message, Bytes32Out out);

// One 32-byte output block (block index 1). False for zero iterations; the output may then
// hold nothing useful.
bool pbkdf2HmacSha256(ByteView password, ByteView salt, uint32_t iterations, Bytes32Out out);

}  // namespace signet
