#include "SignetCredentialEnvelope.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "SecretKey.h"

namespace mx::signet_credentials {

namespace {

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// OpenSSL wants a non-null pointer even for zero bytes.
const unsigned char* dataOrEmpty(signet::ByteView bytes) {
  static const unsigned char kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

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
  uint8_t nonce[kEnvelopeNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return std::nullopt;

  CipherContext context(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> ciphertext(plaintext.size() + 16);
  uint8_t tag[kEnvelopeTagSize];
  int length = 0;
  int finalLength = 0;
  const bool sealed =
      context &&
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(sizeof nonce), nullptr) == 1 &&
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
      EVP_EncryptUpdate(context.get(), nullptr, &length, dataOrEmpty(reference),
                        int(reference.size())) == 1 &&
      EVP_EncryptUpdate(context.get(), ciphertext.data(), &length, dataOrEmpty(plaintext),
                        int(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(context.get(), ciphertext.data() + length, &finalLength) == 1 &&
      size_t(length + finalLength) == plaintext.size() &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(sizeof tag), tag) == 1;
  if (!sealed) {
    signet::wipeBytes(ciphertext);
    return std::nullopt;
  }

  const uint32_t n = uint32_t(plaintext.size());
  std::vector<uint8_t> envelope;
  envelope.reserve(n + kEnvelopeOverhead);
  envelope.insert(envelope.end(), kEnvelopeMagic.begin(), kEnvelopeMagic.end());
  for (int shift = 24; shift >= 0; shift -= 8) envelope.push_back(uint8_t(n >> shift));
  envelope.insert(envelope.end(), nonce, nonce + sizeof nonce);
  envelope.insert(envelope.end(), ciphertext.begin(), ciphertext.begin() + n);
  envelope.insert(envelope.end(), tag, tag + sizeof tag);
  signet::wipeBytes(ciphertext);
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

  const uint8_t* nonce = envelope.data() + 12;
  const signet::ByteView ciphertext = envelope.subspan(24, n);
  const signet::ByteView tag = envelope.last(kEnvelopeTagSize);
  CipherContext context(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> plaintext(size_t(n) + 16);
  int length = 0;
  int finalLength = 0;
  const bool opened =
      context &&
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(kEnvelopeNonceSize),
                          nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, dataOrEmpty(reference),
                        int(reference.size())) == 1 &&
      EVP_DecryptUpdate(context.get(), plaintext.data(), &length, dataOrEmpty(ciphertext),
                        int(ciphertext.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(kEnvelopeTagSize),
                          const_cast<uint8_t*>(tag.data())) == 1 &&
      EVP_DecryptFinal_ex(context.get(), plaintext.data() + length, &finalLength) == 1 &&
      size_t(length + finalLength) == n;
  if (!opened) {
    signet::wipeBytes(plaintext);
    return failure("Sig-Net credential authentication failed");
  }
  SignetCredentialReadResult result;
  result.status = SignetCredentialStatus::Ok;
  // Shrinking keeps the buffer, so no copy of the plaintext is left behind unwiped.
  plaintext.resize(n);
  result.plaintext = std::move(plaintext);
  return result;
}

}  // namespace mx::signet_credentials
