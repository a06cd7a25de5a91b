#include "Sha256.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "SecretKey.h"

namespace signet {
namespace {

constexpr std::array<uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::array<uint32_t, 8> kInitialHash = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Streaming state, kept inside this file: HMAC hashes its pads and the message without
// first copying them into one buffer.
class Sha256State {
 public:
  void update(ByteView data) {
    total_ += data.size();
    size_t offset = 0;
    if (buffered_ > 0) {
      const size_t take = std::min(data.size(), kSha256BlockSize - buffered_);
      std::memcpy(buffer_.data() + buffered_, data.data(), take);
      buffered_ += take;
      offset = take;
      if (buffered_ < kSha256BlockSize) return;
      compress(buffer_.data());
      buffered_ = 0;
    }
    for (; data.size() - offset >= kSha256BlockSize; offset += kSha256BlockSize)
      compress(data.data() + offset);
    const size_t rest = data.size() - offset;
    if (rest > 0) std::memcpy(buffer_.data(), data.data() + offset, rest);
    buffered_ = rest;
  }

  void finish(Bytes32Out out) {
    const uint64_t bits = total_ * 8;
    buffer_[buffered_++] = 0x80;
    if (buffered_ > 56) {
      std::memset(buffer_.data() + buffered_, 0, kSha256BlockSize - buffered_);
      compress(buffer_.data());
      buffered_ = 0;
    }
    std::memset(buffer_.data() + buffered_, 0, 56 - buffered_);
    for (int i = 0; i < 8; ++i) buffer_[56 + i] = uint8_t(bits >> (56 - 8 * i));
    compress(buffer_.data());
    for (size_t i = 0; i < 8; ++i) {
      out[4 * i] = uint8_t(hash_[i] >> 24);
      out[4 * i + 1] = uint8_t(hash_[i] >> 16);
      out[4 * i + 2] = uint8_t(hash_[i] >> 8);
      out[4 * i + 3] = uint8_t(hash_[i]);
    }
    std::memset(buffer_.data(), 0, buffer_.size());
  }

  // Pads and state derive from key bytes.
  ~Sha256State() {
    wipeBytes(buffer_);
    wipeBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(hash_.data()), sizeof(hash_)));
  }

 private:
  void compress(const uint8_t* block) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t)
      w[t] = (uint32_t(block[4 * t]) << 24) | (uint32_t(block[4 * t + 1]) << 16) |
             (uint32_t(block[4 * t + 2]) << 8) | uint32_t(block[4 * t + 3]);
    for (int t = 16; t < 64; ++t) {
      const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = hash_[0], b = hash_[1], c = hash_[2], d = hash_[3];
    uint32_t e = hash_[4], f = hash_[5], g = hash_[6], h = hash_[7];
    for (int t = 0; t < 64; ++t) {
      const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const uint32_t ch = (e & f) ^ (~e & g);
      const uint32_t t1 = h + s1 + ch + kRoundConstants[t] + w[t];
      const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      const uint32_t t2 = s0 + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    hash_[0] += a;
    hash_[1] += b;
    hash_[2] += c;
    hash_[3] += d;
    hash_[4] += e;
    hash_[5] += f;
    hash_[6] += g;
    hash_[7] += h;
  }

  std::array<uint32_t, 8> hash_ = kInitialHash;
  std::array<uint8_t, kSha256BlockSize> buffer_{};
  size_t buffered_ = 0;
  uint64_t total_ = 0;
};

}  // namespace

bool sha256(ByteView data, Bytes32Out out) {
  Sha256State state;
  state.update(data);
  state.finish(out);
  return true;
}

bool hmacSha256(ByteView key, ByteView message, Bytes32Out out) {
  std::array<uint8_t, kSha256BlockSize> block{};
  if (key.size() > kSha256BlockSize) {
    sha256(key, Bytes32Out(block.data(), kSha256DigestSize));
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<uint8_t, kSha256BlockSize> pad;
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x36;
  std::array<uint8_t, kSha256DigestSize> inner;
  {
    Sha256State state;
    state.update(pad);
    state.update(message);
    state.finish(inner);
  }
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x5c;
  {
    Sha256State state;
    state.update(pad);
    state.update(inner);
    state.finish(out);
  }
  wipeBytes(block);
  wipeBytes(pad);
  wipeBytes(inner);
  return true;
}

bool pbkdf2HmacSha256(ByteView password, ByteView salt, uint32_t iterations, Bytes32Out out) {
  if (iterations == 0) return false;
  std::vector<uint8_t> saltBlock(salt.begin(), salt.end());
  saltBlock.insert(saltBlock.end(), {0, 0, 0, 1});
  std::array<uint8_t, kSha256DigestSize> u;
  bool ok = hmacSha256(password, saltBlock, u);
  if (ok) std::memcpy(out.data(), u.data(), u.size());
  std::array<uint8_t, kSha256DigestSize> next;
  for (uint32_t i = 2; ok && i <= iterations; ++i) {
    ok = hmacSha256(password, u, next);
    u = next;
    for (size_t b = 0; b < u.size(); ++b) out[b] ^= u[b];
  }
  wipeBytes(u);
  wipeBytes(next);
  return ok;
}

}  // namespace signet
