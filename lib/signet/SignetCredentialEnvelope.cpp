#include "SignetCredentialEnvelope.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "AesGcm.h"
#include "SecretKey.h"

namespace mx::signet_credentials {

namespace {

uint32_t readBigEndian32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

SignetCredentialReadResult failure(std::string message) {
  SignetCredentialReadResult result;
  result.status = SignetCredentialStatus::Failed;
  result.message = std::move(message);
  return result;
}

}  // namespace

std::optional<std::vector<uint8_t>> sealCredentialEnvelope(signet::ByteView plaintext,
                                                           signet::ByteView reference,
                                                           signet::Bytes32View key) {
  if (plaintext.size() > kMaxCredentialPlaintext) return std::nullopt;
  std::array<uint8_t, kEnvelopeNonceSize> nonce;
  if (RAND_bytes(nonce.data(), int(nonce.size())) != 1) return std::nullopt;

  const uint32_t n = uint32_t(plaintext.size());
  std::vector<uint8_t> envelope(n + kEnvelopeOverhead);
  std::copy(kEnvelopeMagic.begin(), kEnvelopeMagic.end(), envelope.begin());
  for (int i = 0; i < 4; ++i) envelope[8 + i] = uint8_t(n >> (24 - 8 * i));
  std::copy(nonce.begin(), nonce.end(), envelope.begin() + 12);
  const std::span<uint8_t> body(envelope);
  if (!signet::aesGcmSeal(plaintext, reference, key, nonce, body.subspan(24, n),
                          body.last<kEnvelopeTagSize>())) {
    signet::wipeBytes(envelope);
    return std::nullopt;
  }
  return envelope;
}

SignetCredentialReadResult openCredentialEnvelope(signet::ByteView envelope,
                                                  signet::ByteView reference,
                                                  signet::Bytes32View key) {
  if (envelope.size() < kEnvelopeOverhead ||
      signet::asText(envelope.first(kEnvelopeMagic.size())) != kEnvelopeMagic)
    return failure("Sig-Net credential envelope is invalid");
  const uint32_t n = readBigEndian32(envelope.data() + 8);
  if (n > kMaxCredentialPlaintext || envelope.size() != size_t(n) + kEnvelopeOverhead)
    return failure("Sig-Net credential envelope length is invalid");

  std::vector<uint8_t> plaintext(n);
  if (!signet::aesGcmOpen(envelope.subspan(24, n), reference, key,
                          envelope.subspan<12, kEnvelopeNonceSize>(),
                          envelope.last<kEnvelopeTagSize>(), plaintext))
    return failure("Sig-Net credential authentication failed");
  SignetCredentialReadResult result;
  result.status = SignetCredentialStatus::Ok;
  result.plaintext = std::move(plaintext);
  return result;
}

}  // namespace mx::signet_credentials
