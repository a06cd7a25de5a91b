#pragma once

// One ANSI E1.20 RDM message, start code to checksum, in a fixed 257-byte buffer, with the
// operations that check it and turn a request into a reply header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>

#include "RdmUid.h"

namespace rdm {

enum RDMCommandClass : uint8_t {
  DISCOVERY_COMMAND = 0x10,
  DISCOVERY_COMMAND_RESPONSE = 0x11,
  GET_COMMAND = 0x20,
  GET_COMMAND_RESPONSE = 0x21,
  SET_COMMAND = 0x30,
  SET_COMMAND_RESPONSE = 0x31,
};

enum RDMResponseType : uint8_t {
  RESPONSE_TYPE_ACK = 0x00,
  RESPONSE_TYPE_ACK_TIMER = 0x01,
  RESPONSE_TYPE_NACK_REASON = 0x02,
  RESPONSE_TYPE_ACK_OVERFLOW = 0x03,
};

enum RDMNackReason : uint16_t {
  NR_UNKNOWN_PID = 0x0000,
  NR_FORMAT_ERROR = 0x0001,
  NR_HARDWARE_FAULT = 0x0002,
  NR_UNSUPPORTED_COMMAND_CLASS = 0x0005,
  NR_DATA_OUT_OF_RANGE = 0x0006,
  NR_ACTION_NOT_SUPPORTED = 0x000B,
};

inline constexpr uint8_t RDM_START_CODE = 0xCC;
inline constexpr uint8_t RDM_SUB_START_CODE = 0x01;
inline constexpr uint8_t RDM_PORT_ID = 0x01;
// Message length counts the 24 header bytes and the parameter data, not the checksum.
inline constexpr size_t RDM_HEADER_LENGTH = 24;
inline constexpr size_t RDM_CHECKSUM_LENGTH = 2;
inline constexpr size_t RDM_MAX_PARAMETER_DATA_LENGTH = 231;
inline constexpr size_t RDM_FRAME_SIZE = 257;
// The shortest complete message: header and checksum, no data.
inline constexpr size_t RDM_MIN_FRAME_LENGTH = RDM_HEADER_LENGTH + RDM_CHECKSUM_LENGTH;

// Offsets into a message.
inline constexpr size_t RDM_OFFSET_MESSAGE_LENGTH = 2;
inline constexpr size_t RDM_OFFSET_DESTINATION_UID = 3;
inline constexpr size_t RDM_OFFSET_SOURCE_UID = 9;
inline constexpr size_t RDM_OFFSET_TRANSACTION_NUMBER = 15;
inline constexpr size_t RDM_OFFSET_PORT_ID = 16;  // response type in replies
inline constexpr size_t RDM_OFFSET_MESSAGE_COUNT = 17;
inline constexpr size_t RDM_OFFSET_SUB_DEVICE = 18;
inline constexpr size_t RDM_OFFSET_COMMAND_CLASS = 20;
inline constexpr size_t RDM_OFFSET_PARAMETER_ID = 21;
inline constexpr size_t RDM_OFFSET_PARAMETER_DATA_LENGTH = 23;
inline constexpr size_t RDM_OFFSET_PARAMETER_DATA = 24;

}  // namespace rdm

// How an RDM message reached or leaves the system.
enum class RdmTransport : uint8_t {
  ART_RDM = 0,
  LLRP = 1,
  SIGNET = 2,
};

// "ART_RDM", "LLRP", "SIGNET"; "UNKNOWN" for other values.
const char* rdmTransportName(RdmTransport transport);
// "art-rdm", "llrp", "signet" for log metadata; "unknown" for other values.
const char* rdmTransportMetadata(RdmTransport transport);

// One message; every index is bounded by the 257-byte buffer, so any message length byte
// (at most 255) plus its two checksum bytes is addressable.
struct RdmFrame {
  std::array<uint8_t, rdm::RDM_FRAME_SIZE> bytes{};

  uint8_t& operator[](size_t index) { return bytes.at(index); }
  uint8_t operator[](size_t index) const { return bytes.at(index); }
  uint8_t* data() { return bytes.data(); }
  const uint8_t* data() const { return bytes.data(); }
  static constexpr size_t size() { return rdm::RDM_FRAME_SIZE; }

  uint8_t messageLength() const { return bytes[rdm::RDM_OFFSET_MESSAGE_LENGTH]; }
  // The message with its checksum: message length + 2.
  size_t validLength() const { return size_t(messageLength()) + rdm::RDM_CHECKSUM_LENGTH; }
  uint8_t parameterDataLength() const { return bytes[rdm::RDM_OFFSET_PARAMETER_DATA_LENGTH]; }
  uint8_t commandClass() const { return bytes[rdm::RDM_OFFSET_COMMAND_CLASS]; }
  uint8_t responseType() const { return bytes[rdm::RDM_OFFSET_PORT_ID]; }
  uint8_t transactionNumber() const { return bytes[rdm::RDM_OFFSET_TRANSACTION_NUMBER]; }
  uint16_t parameterId() const;
  uint16_t subDevice() const;
  RdmUid destinationUid() const;
  RdmUid sourceUid() const;
  // The parameter data as the PDL byte gives it (never past the buffer).
  std::span<const uint8_t> parameterData() const;
  // True when the PDL agrees with the message length (PDL = message length - 24); E1.20
  // calls any other frame malformed, and data past the message length is not covered by
  // the checksum.
  bool isPdlConsistent() const;

  std::span<const uint8_t> message() const { return {bytes.data(), validLength()}; }
};

// Big-endian helpers over a byte span; callers check the bounds.
uint16_t readRdmUint16(std::span<const uint8_t> bytes, size_t offset);
uint32_t readRdmUint32(std::span<const uint8_t> bytes, size_t offset);
void writeRdmUint16(std::span<uint8_t> bytes, size_t offset, uint16_t value);
void writeRdmUint32(std::span<uint8_t> bytes, size_t offset, uint32_t value);
RdmUid readRdmUid(std::span<const uint8_t> bytes, size_t offset);
void writeRdmUid(std::span<uint8_t> bytes, size_t offset, const RdmUid& uid);

// The 16-bit wrapping sum of bytes 0..message length - 1.
uint16_t computeRdmChecksum(const RdmFrame& frame);
// The sum over offsets 0..length-1 equals the big-endian value at offsets length, length+1.
bool isRdmChecksumValid(const RdmFrame& frame);
// Writes the checksum after the parameter data; returns the message length.
uint8_t appendRdmChecksum(RdmFrame& frame);

// The request's 24 header bytes with UIDs exchanged, command class + 1 and response type ACK;
// length and PDL stay as copied.
void makeRdmResponseHeader(RdmFrame& reply, const RdmFrame& request);
// As makeRdmResponseHeader; an ACK to a SET carries no data (length 24, PDL 0).
void makeRdmAckResponse(RdmFrame& reply, const RdmFrame& request);
// NACK_REASON with PDL 2 and the reason big-endian; the caller appends the checksum.
void makeRdmNackResponse(RdmFrame& reply, const RdmFrame& request, uint16_t reason);

// Everything of a request the writers take from their caller.
struct RdmRequestFields {
  RdmUid destination;
  RdmUid source;
  uint8_t transactionNumber = 0;
  uint16_t subDevice = 0;
  uint8_t commandClass = rdm::GET_COMMAND;
  uint16_t parameterId = 0;
  std::span<const uint8_t> data;
};

// Writes a complete request (port id 1, message count 0) with its checksum into `buffer`;
// empty when the data is longer than 231 bytes or the buffer holds fewer than data + 26.
std::span<uint8_t> writeRdmRequest(std::span<uint8_t> buffer, const RdmRequestFields& fields);

// Lower-case hex manufacturer id, ':', lower-case hex device id; leaves the stream decimal.
std::ostream& streamRdmUid(std::ostream& stream, const RdmUid& uid);

struct RdmUidText {
  RdmUid uid;
};
inline RdmUidText rdmUidText(const RdmUid& uid) { return RdmUidText{uid}; }
inline std::ostream& operator<<(std::ostream& stream, const RdmUidText& text) {
  return streamRdmUid(stream, text.uid);
}
