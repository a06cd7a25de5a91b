/*
 * Encrypts and decrypts one whole message per call with AES-256-GCM through OpenSSL's EVP
 * interface. Both directions run one short-circuit chain: choose the cipher, set the nonce length,
 * load key and nonce, feed the associated data, feed the text, finish. The first step that fails
 * ends the chain. Output gathers in a private buffer and reaches the caller only after the whole
 * chain has succeeded; the buffer is wiped either way. Nothing is kept between calls.
 */
#include "AesGcm.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "SecretKey.h"

namespace signet {

namespace {

// Ties the context to scope, so every return path frees it; freeing also clears the key schedule
// OpenSSL holds in it.
struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// OpenSSL wants a non-null pointer even for zero bytes.
const unsigned char* dataOrEmpty(ByteView bytes) {
  static const unsigned char kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

}  // namespace

bool aesGcmSeal(ByteView plaintext, ByteView associatedData, Bytes32View key,
                std::span<const uint8_t, kAesGcmNonceSize> nonce, std::span<uint8_t> cipherOut,
                std::span<uint8_t, kAesGcmTagSize> tagOut) {
  if (cipherOut.size() != plaintext.size()) return false;
  // Room for a final block, although GCM never writes one.
  std::vector<uint8_t> buffer(plaintext.size() + 16);
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int finalLength = 0;
  // The cipher is chosen in a first init without key or nonce, because the nonce length has to be
  // set before the nonce is loaded. A null output pointer marks input as associated data; the
  // length that call leaves is overwritten by the text update. The tag exists only after the final
  // step, so it is fetched last.
  const bool sealed =
      context &&
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) == 1 &&
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(context.get(), nullptr, &length, dataOrEmpty(associatedData),
                        int(associatedData.size())) == 1 &&
      EVP_EncryptUpdate(context.get(), buffer.data(), &length, dataOrEmpty(plaintext),
                        int(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(context.get(), buffer.data() + length, &finalLength) == 1 &&
      size_t(length + finalLength) == plaintext.size() &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(tagOut.size()), tagOut.data()) ==
          1;
  // After a failed chain `cipherOut` keeps what it held before.
  if (sealed) std::copy(buffer.begin(), buffer.begin() + plaintext.size(), cipherOut.begin());
  wipeBytes(buffer);
  return sealed;
}

bool aesGcmOpen(ByteView ciphertext, ByteView associatedData, Bytes32View key,
                std::span<const uint8_t, kAesGcmNonceSize> nonce,
                std::span<const uint8_t, kAesGcmTagSize> tag, std::span<uint8_t> plainOut) {
  if (plainOut.size() != ciphertext.size()) return false;
  std::vector<uint8_t> buffer(ciphertext.size() + 16);
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int finalLength = 0;
  // The expected tag has to be set before the final step, since that step compares it and returns
  // 1 only on a match. Until then the buffer holds unauthenticated plaintext.
  const bool opened =
      context &&
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, dataOrEmpty(associatedData),
                        int(associatedData.size())) == 1 &&
      EVP_DecryptUpdate(context.get(), buffer.data(), &length, dataOrEmpty(ciphertext),
                        int(ciphertext.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(tag.size()),
                          const_cast<uint8_t*>(tag.data())) == 1 &&
      EVP_DecryptFinal_ex(context.get(), buffer.data() + length, &finalLength) == 1 &&
      size_t(length + finalLength) == ciphertext.size();
  if (opened)
    std::copy(buffer.begin(), buffer.begin() + ciphertext.size(), plainOut.begin());
  else
    wipeBytes(plainOut);
  wipeBytes(buffer);
  return opened;
}

}  // namespace signet
