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
                                                          const ConnectionInfo& source) {
  const auto drop = [&] {
    return OVLOG(3)
        .event("protocol.llrp.probe")
        .metadata("srcIp", source.sourceIp)
        .metadata("len", uint32_t(datagram.size()));
  };
  if (datagram.size() < LLRP_HEADER_LENGTH) {
    drop().message("LLRP: dropping too-short packet");
    return std::nullopt;
  }
  const size_t expected =
      size_t(readPduLength(datagram, OFFSET_ROOT_FLAGS_LENGTH)) + OFFSET_ROOT_FLAGS_LENGTH;
  // A root layer shorter than the LLRP header cannot hold it.
  if (!isValidRootLayer(datagram) || expected < LLRP_HEADER_LENGTH) {
    drop().message("LLRP: dropping invalid root layer");
    return std::nullopt;
  }
  if (expected > datagram.size()) {
    drop().metadata("expected", uint32_t(expected)).message("LLRP: dropping truncated packet");
    return std::nullopt;
  }
  // Bytes past the root layer are ignored; the handlers see no further.
  return datagram.first(expected);
}

}  // namespace OV::LLRP
