#pragma once

// LLRP (ANSI E1.33 low-level recovery) message layouts: the common ACN root and LLRP PDU
// header, probe request, probe reply and RDM command, with their writers and the read-only
// view the handlers get of a received datagram. Every multi-byte number is big-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>

#include "IPv4.h"
#include "RdmUid.h"
#include "Uuid.h"

namespace OV::LLRP {

inline constexpr uint16_t LLRP_PORT = 5569;
inline constexpr IPv4 LLRP_REQUEST_GROUP = IPv4::fromOctets(239, 255, 250, 133);
inline constexpr IPv4 LLRP_RESPONSE_GROUP = IPv4::fromOctets(239, 255, 250, 134);

inline constexpr uint32_t VECTOR_ROOT_LLRP = 0x0000000A;
inline constexpr uint32_t VECTOR_LLRP_PROBE_REQUEST = 1;
inline constexpr uint32_t VECTOR_LLRP_PROBE_REPLY = 2;
inline constexpr uint32_t VECTOR_LLRP_RDM_CMD = 3;
inline constexpr uint8_t VECTOR_PROBE_REQUEST_DATA = 0x01;
inline constexpr uint8_t VECTOR_PROBE_REPLY_DATA = 0x01;
inline constexpr uint8_t VECTOR_RDM_CMD_RDM_DATA = 0xCC;

// Probe-request filter bits.
inline constexpr uint16_t LLRP_FILTER_CLIENT_CONN_INACTIVE = 0x0001;
inline constexpr uint16_t LLRP_FILTER_BROKERS_ONLY = 0x0002;

inline constexpr uint16_t ACN_PREAMBLE_SIZE = 16;
inline constexpr uint16_t ACN_POSTAMBLE_SIZE = 0;
inline constexpr std::array<uint8_t, 12> ACN_PACKET_IDENTIFIER = {'A', 'S', 'C', '-', 'E', '1',
                                                                  '.', '1', '7', 0,   0,   0};
// FBAD822C-BD0C-4D4C-BDC8-7EABEBC85AFF
inline constexpr AcnCid LLRP_BROADCAST_CID = {0xFB, 0xAD, 0x82, 0x2C, 0xBD, 0x0C, 0x4D, 0x4C,
                                              0xBD, 0xC8, 0x7E, 0xAB, 0xEB, 0xC8, 0x5A, 0xFF};

// Offsets from the start of the datagram.
inline constexpr size_t OFFSET_ROOT_FLAGS_LENGTH = 16;
inline constexpr size_t OFFSET_ROOT_VECTOR = 19;
inline constexpr size_t OFFSET_SENDER_CID = 23;
inline constexpr size_t OFFSET_LLRP_FLAGS_LENGTH = 39;
inline constexpr size_t OFFSET_LLRP_VECTOR = 42;
inline constexpr size_t OFFSET_DESTINATION_CID = 46;
inline constexpr size_t OFFSET_TRANSACTION_NUMBER = 62;
inline constexpr size_t OFFSET_INNER_FLAGS_LENGTH = 66;
inline constexpr size_t OFFSET_INNER_VECTOR = 69;
// Probe request
inline constexpr size_t OFFSET_LOWER_UID = 70;
inline constexpr size_t OFFSET_UPPER_UID = 76;
inline constexpr size_t OFFSET_FILTER = 82;
inline constexpr size_t OFFSET_KNOWN_UIDS = 84;
// Probe reply
inline constexpr size_t OFFSET_TARGET_UID = 70;
inline constexpr size_t OFFSET_HARDWARE_ADDRESS = 76;
inline constexpr size_t OFFSET_COMPONENT_TYPE = 82;
// RDM command
inline constexpr size_t OFFSET_RDM_DATA = 70;

// The bytes in front of every inner PDU; the dispatcher lets nothing shorter through.
inline constexpr size_t LLRP_HEADER_LENGTH = 66;
inline constexpr size_t PROBE_REQUEST_LENGTH = 84;  // without known UIDs
inline constexpr size_t PROBE_REPLY_LENGTH = 83;
inline constexpr size_t RDM_COMMAND_OVERHEAD = 70;  // datagram = RDM data + 70
inline constexpr size_t LLRP_MAX_RDM_DATA = 256;
inline constexpr size_t LLRP_MAX_RDM_COMMAND_LENGTH = RDM_COMMAND_OVERHEAD + LLRP_MAX_RDM_DATA;
// The length counted by the LLRP PDU of a probe request without known UIDs.
inline constexpr uint32_t PROBE_REQUEST_LLRP_LENGTH = 45;
inline constexpr size_t KNOWN_UID_SIZE = 6;

// The 20-bit length of a flags-and-length field (the low nibble of the first byte is bits
// 16..19); the caller checks that three bytes exist.
uint32_t readPduLength(std::span<const uint8_t> bytes, size_t offset);
uint32_t readLlrpUint32(std::span<const uint8_t> bytes, size_t offset);
uint16_t readLlrpUint16(std::span<const uint8_t> bytes, size_t offset);
AcnCid readCid(std::span<const uint8_t> bytes, size_t offset);
// A probe reply message as E1.33 lays it out: exactly its length, its own inner vector, and a
// target UID that is neither zero nor a broadcast UID.
bool isWellFormedProbeReply(std::span<const uint8_t> bytes);

// A received datagram as the handlers see it: at least LLRP_HEADER_LENGTH bytes, cut to the
// root layer's length + 16 by the dispatcher.
class LlrpLayer {
 public:
  explicit LlrpLayer(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  std::span<const uint8_t> bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  uint32_t rootLength() const { return readPduLength(bytes_, OFFSET_ROOT_FLAGS_LENGTH); }
  uint32_t llrpLength() const { return readPduLength(bytes_, OFFSET_LLRP_FLAGS_LENGTH); }
  uint32_t vector() const { return readLlrpUint32(bytes_, OFFSET_LLRP_VECTOR); }
  AcnCid senderCid() const { return readCid(bytes_, OFFSET_SENDER_CID); }
  AcnCid destinationCid() const { return readCid(bytes_, OFFSET_DESTINATION_CID); }
  uint32_t transactionNumber() const { return readLlrpUint32(bytes_, OFFSET_TRANSACTION_NUMBER); }

 private:
  std::span<const uint8_t> bytes_;
};

// A message of ours: addressed to `ownCid`, or to every component (the broadcast CID).
bool isAddressedTo(const AcnCid& destination, const AcnCid& ownCid);
// The datagram holds a whole probe reply: an LLRP PDU and an inner PDU of a probe reply's
// vector and lengths, within the bytes received.
bool isProbeReply(const LlrpLayer& message);

// The fields every message writer takes.
struct LlrpHeaderFields {
  AcnCid senderCid{};
  AcnCid destinationCid{};
  uint32_t transactionNumber = 0;
};

struct ProbeRequestFields {
  RdmUid lowerUid;
  RdmUid upperUid;
  uint16_t filter = 0;
  std::span<const RdmUid> knownUids;
};

struct ProbeReplyFields {
  RdmUid uid;
  std::array<uint8_t, 6> hardwareAddress{};
  uint8_t componentType = 0;
};

// Each writer fills `buffer` from its start and returns the message; empty when the buffer
// is too small (or, for the RDM command, the data is empty or longer than 256 bytes).
std::span<uint8_t> writeProbeRequest(std::span<uint8_t> buffer, const LlrpHeaderFields& header,
                                     const ProbeRequestFields& request);
std::span<uint8_t> writeProbeReply(std::span<uint8_t> buffer, const LlrpHeaderFields& header,
                                   const ProbeReplyFields& reply);
// `rdmData`: the RDM message without its start code (sub-start code to checksum).
std::span<uint8_t> writeRdmCommand(std::span<uint8_t> buffer, const LlrpHeaderFields& header,
                                   std::span<const uint8_t> rdmData);

// "CID{fb-ad-...}" log text of a CID (stream form).
struct CidText {
  const AcnCid& cid;
};
std::ostream& operator<<(std::ostream& stream, const CidText& text);

}  // namespace OV::LLRP
