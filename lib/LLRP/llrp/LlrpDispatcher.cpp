#include "LlrpDispatcher.h"

#include <algorithm>

#include "OVLogging.h"

namespace OV::LLRP {

namespace {

bool isValidRootLayer(std::span<const uint8_t> bytes) {
  return readLlrpUint16(bytes, 0) == ACN_PREAMBLE_SIZE &&
         readLlrpUint16(bytes, 2) == ACN_POSTAMBLE_SIZE &&
         std::equal(ACN_PACKET_IDENTIFIER.begin(), ACN_PACKET_IDENTIFIER.end(),
                    bytes.begin() + 4) &&
         (bytes[OFFSET_ROOT_FLAGS_LENGTH] & 0xF0) == 0xF0 &&
         readLlrpUint32(bytes, OFFSET_ROOT_VECTOR) == VECTOR_ROOT_LLRP;
}

}  // namespace

std::optional<std::span<const uint8_t>> checkLlrpDatagram(std::span<const uint8_t> datagram,
                                                          const ConnectionInfo& source,
                                                          LlrpDropWarnings& warnings) {
  const auto drop = [&](LogRateLimiter& limiter, const char* text, size_t expected = 0) {
    const auto heldBack = limiter.admit();
    if (!heldBack) return std::nullopt;
    auto record = OVLOG(3)
                      .event("protocol.llrp.probe")
                      .metadata("srcIp", source.sourceIp)
                      .metadata("len", uint32_t(datagram.size()));
    if (expected != 0) record.metadata("expected", uint32_t(expected));
    if (*heldBack != 0) record.metadata("suppressed", *heldBack);
    record.message(text);
    return std::nullopt;
  };
  if (datagram.size() < LLRP_HEADER_LENGTH) {
    return drop(warnings.shortPackets, "LLRP: dropping too-short packet");
  }
  const size_t expected =
      size_t(readPduLength(datagram, OFFSET_ROOT_FLAGS_LENGTH)) + OFFSET_ROOT_FLAGS_LENGTH;
  // A root layer shorter than the LLRP header cannot hold it.
  if (!isValidRootLayer(datagram) || expected < LLRP_HEADER_LENGTH) {
    return drop(warnings.invalidRoots, "LLRP: dropping invalid root layer");
  }
  if (expected > datagram.size()) {
    return drop(warnings.truncatedPackets, "LLRP: dropping truncated packet", expected);
  }
  // Bytes past the root layer are ignored; the handlers see no further.
  const std::span<const uint8_t> message = datagram.first(expected);
  // The LLRP PDU and the one message PDU inside it end where the root layer ends: lengths
  // that disagree, or a missing message PDU, make the datagram garbage whatever its vectors.
  const auto fillsRoot = [&](size_t offset) {
    return (message[offset] & 0xF0) == 0xF0 &&
           size_t(readPduLength(message, offset)) + offset == expected;
  };
  if (expected <= OFFSET_INNER_VECTOR || !fillsRoot(OFFSET_LLRP_FLAGS_LENGTH) ||
      !fillsRoot(OFFSET_INNER_FLAGS_LENGTH)) {
    return drop(warnings.inconsistentLengths, "LLRP: dropping packet whose PDU lengths disagree",
                expected);
  }
  return message;
}

}  // namespace OV::LLRP
