#include "RdmFrame.h"

#include <algorithm>
#include <cstring>
#include <ios>

using namespace rdm;

const char* rdmTransportName(RdmTransport transport) {
  switch (transport) {
    case RdmTransport::ART_RDM:
      return "ART_RDM";
    case RdmTransport::LLRP:
      return "LLRP";
    case RdmTransport::SIGNET:
      return "SIGNET";
  }
  return "UNKNOWN";
}

const char* rdmTransportMetadata(RdmTransport transport) {
  switch (transport) {
    case RdmTransport::ART_RDM:
      return "art-rdm";
    case RdmTransport::LLRP:
      return "llrp";
    case RdmTransport::SIGNET:
      return "signet";
  }
  return "unknown";
}

uint16_t readRdmUint16(std::span<const uint8_t> bytes, size_t offset) {
  return uint16_t((bytes[offset] << 8) | bytes[offset + 1]);
}

uint32_t readRdmUint32(std::span<const uint8_t> bytes, size_t offset) {
  return (uint32_t(bytes[offset]) << 24) | (uint32_t(bytes[offset + 1]) << 16) |
         (uint32_t(bytes[offset + 2]) << 8) | uint32_t(bytes[offset + 3]);
}

void writeRdmUint16(std::span<uint8_t> bytes, size_t offset, uint16_t value) {
  bytes[offset] = uint8_t(value >> 8);
  bytes[offset + 1] = uint8_t(value);
}

void writeRdmUint32(std::span<uint8_t> bytes, size_t offset, uint32_t value) {
  bytes[offset] = uint8_t(value >> 24);
  bytes[offset + 1] = uint8_t(value >> 16);
  bytes[offset + 2] = uint8_t(value >> 8);
  bytes[offset + 3] = uint8_t(value);
}

RdmUid readRdmUid(std::span<const uint8_t> bytes, size_t offset) {
  return RdmUid(readRdmUint16(bytes, offset), readRdmUint32(bytes, offset + 2));
}

void writeRdmUid(std::span<uint8_t> bytes, size_t offset, const RdmUid& uid) {
  writeRdmUint16(bytes, offset, uid.manufacturerId);
  writeRdmUint32(bytes, offset + 2, uid.deviceId);
}

uint16_t RdmFrame::parameterId() const { return readRdmUint16(bytes, RDM_OFFSET_PARAMETER_ID); }
uint16_t RdmFrame::subDevice() const { return readRdmUint16(bytes, RDM_OFFSET_SUB_DEVICE); }
RdmUid RdmFrame::destinationUid() const { return readRdmUid(bytes, RDM_OFFSET_DESTINATION_UID); }
RdmUid RdmFrame::sourceUid() const { return readRdmUid(bytes, RDM_OFFSET_SOURCE_UID); }

std::span<const uint8_t> RdmFrame::parameterData() const {
  // At most 231 bytes from offset 24: never past the buffer's 257.
  return std::span<const uint8_t>(bytes).subspan(
      RDM_OFFSET_PARAMETER_DATA,
      std::min<size_t>(parameterDataLength(), RDM_FRAME_SIZE - RDM_OFFSET_PARAMETER_DATA));
}

bool RdmFrame::isPdlConsistent() const {
  return messageLength() >= RDM_HEADER_LENGTH &&
         size_t(parameterDataLength()) + RDM_HEADER_LENGTH == messageLength();
}

uint16_t computeRdmChecksum(const RdmFrame& frame) {
  uint16_t sum = 0;
  for (size_t i = 0; i < frame.messageLength(); ++i) sum = uint16_t(sum + frame.bytes[i]);
  return sum;
}

bool isRdmChecksumValid(const RdmFrame& frame) {
  return computeRdmChecksum(frame) == readRdmUint16(frame.bytes, frame.messageLength());
}

uint8_t appendRdmChecksum(RdmFrame& frame) {
  writeRdmUint16(frame.bytes, frame.messageLength(), computeRdmChecksum(frame));
  return frame.messageLength();
}

void makeRdmResponseHeader(RdmFrame& reply, const RdmFrame& request) {
  std::memcpy(reply.data(), request.data(), RDM_HEADER_LENGTH);
  std::memcpy(reply.data() + RDM_OFFSET_DESTINATION_UID, request.data() + RDM_OFFSET_SOURCE_UID, 6);
  std::memcpy(reply.data() + RDM_OFFSET_SOURCE_UID, request.data() + RDM_OFFSET_DESTINATION_UID, 6);
  reply.bytes[RDM_OFFSET_COMMAND_CLASS] = uint8_t(request.commandClass() + 1);
  reply.bytes[RDM_OFFSET_PORT_ID] = RESPONSE_TYPE_ACK;
}

void makeRdmAckResponse(RdmFrame& reply, const RdmFrame& request) {
  makeRdmResponseHeader(reply, request);
  if (request.commandClass() == SET_COMMAND) {
    reply.bytes[RDM_OFFSET_MESSAGE_LENGTH] = RDM_HEADER_LENGTH;
    reply.bytes[RDM_OFFSET_PARAMETER_DATA_LENGTH] = 0;
  }
}

void makeRdmNackResponse(RdmFrame& reply, const RdmFrame& request, uint16_t reason) {
  makeRdmResponseHeader(reply, request);
  reply.bytes[RDM_OFFSET_PORT_ID] = RESPONSE_TYPE_NACK_REASON;
  reply.bytes[RDM_OFFSET_MESSAGE_LENGTH] = RDM_HEADER_LENGTH + 2;
  reply.bytes[RDM_OFFSET_PARAMETER_DATA_LENGTH] = 2;
  writeRdmUint16(reply.bytes, RDM_OFFSET_PARAMETER_DATA, reason);
}

std::span<uint8_t> writeRdmRequest(std::span<uint8_t> buffer, const RdmRequestFields& fields) {
  if (fields.data.size() > RDM_MAX_PARAMETER_DATA_LENGTH) return {};
  const size_t total = fields.data.size() + RDM_MIN_FRAME_LENGTH;
  if (buffer.size() < total) return {};
  const uint8_t length = uint8_t(RDM_HEADER_LENGTH + fields.data.size());
  buffer[0] = RDM_START_CODE;
  buffer[1] = RDM_SUB_START_CODE;
  buffer[RDM_OFFSET_MESSAGE_LENGTH] = length;
  writeRdmUid(buffer, RDM_OFFSET_DESTINATION_UID, fields.destination);
  writeRdmUid(buffer, RDM_OFFSET_SOURCE_UID, fields.source);
  buffer[RDM_OFFSET_TRANSACTION_NUMBER] = fields.transactionNumber;
  buffer[RDM_OFFSET_PORT_ID] = RDM_PORT_ID;
  buffer[RDM_OFFSET_MESSAGE_COUNT] = 0;
  writeRdmUint16(buffer, RDM_OFFSET_SUB_DEVICE, fields.subDevice);
  buffer[RDM_OFFSET_COMMAND_CLASS] = fields.commandClass;
  writeRdmUint16(buffer, RDM_OFFSET_PARAMETER_ID, fields.parameterId);
  buffer[RDM_OFFSET_PARAMETER_DATA_LENGTH] = uint8_t(fields.data.size());
  std::copy(fields.data.begin(), fields.data.end(), buffer.begin() + RDM_OFFSET_PARAMETER_DATA);
  uint16_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = uint16_t(sum + buffer[i]);
  writeRdmUint16(buffer, length, sum);
  return buffer.first(total);
}

std::ostream& streamRdmUid(std::ostream& stream, const RdmUid& uid) {
  stream << std::hex << uid.manufacturerId << ':' << uid.deviceId << std::dec;
  return stream;
}
