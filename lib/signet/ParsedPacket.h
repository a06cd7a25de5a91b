#pragma once

// The CoAP framing (RFC 7252) of a Sig-Net datagram: parsing, the security header carried in
// six elective options, and the message authentication code over URI, header and payload.
// Pure functions; nothing here logs.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SignetBytes.h"

namespace signet {

inline constexpr uint16_t kSignetPort = 5683;
inline constexpr size_t kMaxDatagramSize = 1400;

inline constexpr uint8_t kCoapVersion = 1;
inline constexpr uint8_t kCoapTypeNonConfirmable = 1;
inline constexpr uint8_t kCoapCodePost = 2;
inline constexpr uint8_t kCoapPayloadMarker = 0xFF;
inline constexpr uint16_t kOptionUriPath = 11;

// The security header's options: elective (even) numbers, 32 apart.
inline constexpr uint16_t kOptionSecurityMode = 2076;
inline constexpr uint16_t kOptionSenderId = 2108;
inline constexpr uint16_t kOptionManufacturerCode = 2140;
inline constexpr uint16_t kOptionSessionId = 2172;
inline constexpr uint16_t kOptionSequenceNumber = 2204;
inline constexpr uint16_t kOptionHmac = 2236;

inline constexpr uint8_t kSecurityModeSecure = 0;
inline constexpr uint8_t kSecurityModeOpen = 1;
inline constexpr uint8_t kSecurityModeOffboarded = 0xFF;

inline constexpr size_t kHmacSize = 32;
inline constexpr size_t kSenderIdSize = 8;

using SenderId = std::array<uint8_t, kSenderIdSize>;

struct SecurityHeader {
  uint8_t securityMode = 0;
  SenderId senderId{};  // TUID then the big-endian endpoint, as received
  uint16_t manufacturerCode = 0;
  uint32_t sessionId = 0;
  uint32_t sequenceNumber = 0;
  std::array<uint8_t, kHmacSize> hmac{};  // zero beyond hmacLength
  size_t hmacLength = 0;
};

inline constexpr size_t kMaxTokenLength = 8;

struct Tlv {
  uint16_t tid = 0;
  ByteView value;
};

// Valid only while the datagram buffer lives: payload and TLV values point into it.
struct ParsedPacket {
  uint8_t version = 0;
  uint8_t type = 0;
  uint8_t tokenLength = 0;
  // The token bytes (RFC 7252 allows 8; a longer token is kept only as its length).
  std::array<uint8_t, kMaxTokenLength> token{};
  uint8_t code = 0;
  uint16_t messageId = 0;
  std::string uri;
  SecurityHeader security;
  ByteView payload;
  std::vector<Tlv> tlvs;

  // The manager side's name of verifyPacketHmac.
  bool verify(Bytes32View key) const;
};

std::optional<ParsedPacket> parsePacket(ByteView datagram);

// Compares all 32 bytes without stopping at the first difference.
bool verifyPacketHmac(const ParsedPacket& packet, Bytes32View key);

// HMAC-SHA-256 over URI, mode, sender id, manufacturer code, session and sequence (big-endian)
// and payload; the header's hmac fields are not part of it.
bool computeMessageHmac(std::string_view uri, const SecurityHeader& header, ByteView payload,
                        ByteView key, Bytes32Out out);

// Resets the header and fills it for mode 0 (sealed with the key) or 1 (open: session and
// sequence 0, no code). False, header untouched, for any other mode.
bool sealSecurityHeader(SecurityHeader& header, uint8_t securityMode, const SenderId& senderId,
                        uint32_t sessionId, uint32_t sequenceNumber, std::string_view uri,
                        ByteView payload, ByteView key);

// The manager side's name.
inline bool fillSecurityHeader(SecurityHeader& header, uint8_t securityMode,
                               const SenderId& senderId, uint32_t sessionId,
                               uint32_t sequenceNumber, std::string_view uri, ByteView payload,
                               Bytes32View key) {
  return sealSecurityHeader(header, securityMode, senderId, sessionId, sequenceNumber, uri, payload,
                            key);
}

}  // namespace signet
