#include "LlrpMessage.h"

#include <algorithm>
#include <ostream>

#include "OVLogging.h"
#include "RdmFrame.h"

namespace OV::LLRP {

namespace {

constexpr uint8_t kFlags = 0xF0;

void writeFlagsAndLength(std::span<uint8_t> bytes, size_t offset, uint32_t length) {
  bytes[offset] = uint8_t(kFlags | ((length >> 16) & 0x0F));
  bytes[offset + 1] = uint8_t(length >> 8);
  bytes[offset + 2] = uint8_t(length);
}

void writeCid(std::span<uint8_t> bytes, size_t offset, const AcnCid& cid) {
  std::copy(cid.begin(), cid.end(), bytes.begin() + offset);
}

// The common part up to the transaction number for a datagram of `total` bytes.
void writeHeader(std::span<uint8_t> bytes, size_t total, uint32_t llrpVector,
                 const LlrpHeaderFields& header) {
  writeRdmUint16(bytes, 0, ACN_PREAMBLE_SIZE);
  writeRdmUint16(bytes, 2, ACN_POSTAMBLE_SIZE);
  std::copy(ACN_PACKET_IDENTIFIER.begin(), ACN_PACKET_IDENTIFIER.end(), bytes.begin() + 4);
  writeFlagsAndLength(bytes, OFFSET_ROOT_FLAGS_LENGTH, uint32_t(total - OFFSET_ROOT_FLAGS_LENGTH));
  writeRdmUint32(bytes, OFFSET_ROOT_VECTOR, VECTOR_ROOT_LLRP);
  writeCid(bytes, OFFSET_SENDER_CID, header.senderCid);
  writeFlagsAndLength(bytes, OFFSET_LLRP_FLAGS_LENGTH, uint32_t(total - OFFSET_LLRP_FLAGS_LENGTH));
  writeRdmUint32(bytes, OFFSET_LLRP_VECTOR, llrpVector);
  writeCid(bytes, OFFSET_DESTINATION_CID, header.destinationCid);
  writeRdmUint32(bytes, OFFSET_TRANSACTION_NUMBER, header.transactionNumber);
  writeFlagsAndLength(bytes, OFFSET_INNER_FLAGS_LENGTH,
                      uint32_t(total - OFFSET_INNER_FLAGS_LENGTH));
}

}  // namespace

bool isAddressedTo(const AcnCid& destination, const AcnCid& ownCid) {
  return destination == ownCid || destination == LLRP_BROADCAST_CID;
}

bool isProbeReply(const LlrpLayer& message) {
  constexpr uint32_t kLlrpLength = PROBE_REPLY_LENGTH - OFFSET_LLRP_FLAGS_LENGTH;
  constexpr uint32_t kInnerLength = PROBE_REPLY_LENGTH - OFFSET_INNER_FLAGS_LENGTH;
  const std::span<const uint8_t> bytes = message.bytes();
  if (bytes.size() < PROBE_REPLY_LENGTH) return false;
  const uint32_t llrpLength = message.llrpLength();
  const uint32_t innerLength = readPduLength(bytes, OFFSET_INNER_FLAGS_LENGTH);
  return llrpLength >= kLlrpLength && OFFSET_LLRP_FLAGS_LENGTH + llrpLength <= bytes.size() &&
         innerLength >= kInnerLength && OFFSET_INNER_FLAGS_LENGTH + innerLength <= bytes.size() &&
         bytes[OFFSET_INNER_VECTOR] == VECTOR_PROBE_REPLY_DATA;
}

uint32_t readPduLength(std::span<const uint8_t> bytes, size_t offset) {
  return (uint32_t(bytes[offset] & 0x0F) << 16) | (uint32_t(bytes[offset + 1]) << 8) |
         bytes[offset + 2];
}

uint32_t readLlrpUint32(std::span<const uint8_t> bytes, size_t offset) {
  return readRdmUint32(bytes, offset);
}

uint16_t readLlrpUint16(std::span<const uint8_t> bytes, size_t offset) {
  return readRdmUint16(bytes, offset);
}

AcnCid readCid(std::span<const uint8_t> bytes, size_t offset) {
  AcnCid cid{};
  std::copy_n(bytes.begin() + offset, cid.size(), cid.begin());
  return cid;
}

bool isWellFormedProbeReply(std::span<const uint8_t> bytes) {
  if (bytes.size() != PROBE_REPLY_LENGTH || bytes[OFFSET_INNER_VECTOR] != VECTOR_PROBE_REPLY_DATA)
    return false;
  // A target has a UID of its own: neither zero nor a broadcast address.
  const RdmUid uid = readRdmUid(bytes, OFFSET_TARGET_UID);
  return !uid.isZero() && uid.manufacturerId != 0xFFFF && uid.deviceId != 0xFFFFFFFF;
}

std::span<uint8_t> writeProbeRequest(std::span<uint8_t> buffer, const LlrpHeaderFields& header,
                                     const ProbeRequestFields& request) {
  const size_t total = PROBE_REQUEST_LENGTH + KNOWN_UID_SIZE * request.knownUids.size();
  if (buffer.size() < total) return {};
  std::span<uint8_t> bytes = buffer.first(total);
  writeHeader(bytes, total, VECTOR_LLRP_PROBE_REQUEST, header);
  bytes[OFFSET_INNER_VECTOR] = VECTOR_PROBE_REQUEST_DATA;
  writeRdmUid(bytes, OFFSET_LOWER_UID, request.lowerUid);
  writeRdmUid(bytes, OFFSET_UPPER_UID, request.upperUid);
  writeRdmUint16(bytes, OFFSET_FILTER, request.filter);
  for (size_t i = 0; i < request.knownUids.size(); ++i) {
    writeRdmUid(bytes, OFFSET_KNOWN_UIDS + KNOWN_UID_SIZE * i, request.knownUids[i]);
  }
  return bytes;
}

std::span<uint8_t> writeProbeReply(std::span<uint8_t> buffer, const LlrpHeaderFields& header,
                                   const ProbeReplyFields& reply) {
  if (buffer.size() < PROBE_REPLY_LENGTH) return {};
  std::span<uint8_t> bytes = buffer.first(PROBE_REPLY_LENGTH);
  writeHeader(bytes, PROBE_REPLY_LENGTH, VECTOR_LLRP_PROBE_REPLY, header);
  bytes[OFFSET_INNER_VECTOR] = VECTOR_PROBE_REPLY_DATA;
  writeRdmUid(bytes, OFFSET_TARGET_UID, reply.uid);
  std::copy(reply.hardwareAddress.begin(), reply.hardwareAddress.end(),
            bytes.begin() + OFFSET_HARDWARE_ADDRESS);
  bytes[OFFSET_COMPONENT_TYPE] = reply.componentType;
  return bytes;
}

std::span<uint8_t> writeRdmCommand(std::span<uint8_t> buffer, const LlrpHeaderFields& header,
                                   std::span<const uint8_t> rdmData) {
  if (rdmData.empty() || rdmData.size() > LLRP_MAX_RDM_DATA) return {};
  const size_t total = RDM_COMMAND_OVERHEAD + rdmData.size();
  if (buffer.size() < total) return {};
  std::span<uint8_t> bytes = buffer.first(total);
  writeHeader(bytes, total, VECTOR_LLRP_RDM_CMD, header);
  bytes[OFFSET_INNER_VECTOR] = VECTOR_RDM_CMD_RDM_DATA;
  std::copy(rdmData.begin(), rdmData.end(), bytes.begin() + OFFSET_RDM_DATA);
  return bytes;
}

std::ostream& operator<<(std::ostream& stream, const CidText& text) {
  return stream << OVLogging::cidToLogText(text.cid);
}

}  // namespace OV::LLRP
