#pragma once

// The sealed form of one Sig-Net credential: "MXCRED01", N (u32 big-endian), a 12-byte nonce,
// N bytes of AES-256-GCM ciphertext and the 16-byte tag; the reference is the associated
// data, so a file moved to stand for another reference does not open.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "SignetBytes.h"
#include "SignetCredentialStore.h"

namespace mx::signet_credentials {

inline constexpr std::string_view kEnvelopeMagic = "MXCRED01";
inline constexpr size_t kEnvelopeNonceSize = 12;
inline constexpr size_t kEnvelopeTagSize = 16;
inline constexpr size_t kEnvelopeOverhead = 8 + 4 + kEnvelopeNonceSize + kEnvelopeTagSize;
inline constexpr size_t kMaxCredentialPlaintext = 4096;
static_assert(kEnvelopeOverhead == 40);

// Nothing when the random generator or a cipher step fails, or the plaintext is too long.
std::optional<std::vector<uint8_t>> sealCredentialEnvelope(signet::ByteView plaintext,
                                                           signet::ByteView reference,
                                                           signet::Bytes32View key);

// `Ok` with the authenticated plaintext, or `Failed` with why; never partial bytes.
SignetCredentialReadResult openCredentialEnvelope(signet::ByteView envelope,
                                                  signet::ByteView reference,
                                                  signet::Bytes32View key);

}  // namespace mx::signet_credentials
