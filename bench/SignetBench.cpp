// Sig-Net receive cost: parse plus HMAC check of a full 1400-byte secure datagram, and the
// PBKDF2 derivation of K0 from a passphrase.

#include <benchmark/benchmark.h>

#include <array>

#include "KeyDerivation.h"
#include "PacketWriter.h"
#include "ParsedPacket.h"
#include "Topic.h"

namespace {

// A fixed key, so that sealing and verifying agree without sharing state. The bytes climb 0x00,
// 0x11, 0x22 up to 0xFF at index 15, then the cast drops the high bits: index 16 gives 0x110,
// stored as 0x10.
std::array<uint8_t, 32> benchKey() {
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0x11 * i);
  return key;
}

// A secure level message padded with one TLV to exactly the largest datagram.
std::vector<uint8_t> fullSecureDatagram() {
  const std::string uri = signet::buildUri("local", "level/1");
  const std::array<uint8_t, 32> key = benchKey();
  const signet::SenderId sender = {0x7A, 0x70, 0, 1, 2, 3, 0, 1};
  // Builds a complete datagram around a value of the given length. The payload has to be finished
  // before the header is sealed, because sealing covers its bytes; the same bytes are then written
  // last.
  auto build = [&](size_t valueLength) {
    signet::PacketWriter payload;
    payload.appendU16(0x0101);
    payload.appendU16(uint16_t(valueLength));
    payload.appendBytes(std::vector<uint8_t>(valueLength, 0x80));
    signet::SecurityHeader header;
    signet::sealSecurityHeader(header, signet::kSecurityModeSecure, sender, 1, 2, uri,
                               payload.bytes(), key);
    signet::PacketWriter writer;
    uint16_t last = 0;
    writer.writeHeader(1);
    writer.writeUriPath(signet::uriPathSegments(uri), last);
    writer.writeSecurityOptions(header);
    writer.writePayload(payload.bytes());
    return writer.take();
  };
  // The length field takes two bytes whatever it holds, so the empty build measures everything
  // except the value. If it came to 150 bytes with a limit of 1400, the value would get 1250.
  const size_t overhead = build(0).size();
  return build(signet::kMaxDatagramSize - overhead);
}

void BM_ParseAndVerifySecureDatagram(benchmark::State& state) {
  const std::vector<uint8_t> datagram = fullSecureDatagram();
  // Catches an overhead that changed with the value length, which would leave the datagram off the
  // intended size.
  if (datagram.size() != signet::kMaxDatagramSize) state.SkipWithError("datagram size");
  const std::array<uint8_t, 32> key = benchKey();
  for (auto _ : state) {
    std::optional<signet::ParsedPacket> packet = signet::parsePacket(datagram);
    // A datagram that fails to parse counts as unverified, and verify is not called on an empty
    // optional. Either failure marks the run as an error, so the time of an early rejection is not
    // reported as the full cost.
    const bool verified = packet && packet->verify(key);
    if (!verified) state.SkipWithError("did not verify");
    benchmark::DoNotOptimize(verified);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(datagram.size()));
}
BENCHMARK(BM_ParseAndVerifySecureDatagram);

void BM_DeriveK0FromPassphrase(benchmark::State& state) {
  for (auto _ : state) {
    std::array<uint8_t, 32> k0;
    const bool derived = signet::deriveK0FromPassphrase(signet::asBytes("Marlix-Show#2026"), k0);
    // A refusal would return without a usable key, so its time must not pass for that of a
    // derivation.
    if (!derived) state.SkipWithError("refused");
    benchmark::DoNotOptimize(k0);
  }
}
BENCHMARK(BM_DeriveK0FromPassphrase)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
