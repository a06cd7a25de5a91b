#include "ParsedPacket.h"

#include <algorithm>
#include <cstring>

#include "Sha256.h"

namespace signet {
namespace {

constexpr uint8_t kNibbleOneByte = 13;
constexpr uint8_t kNibbleTwoBytes = 14;
constexpr uint8_t kNibbleReserved = 15;
constexpr size_t kCoapHeaderSize = 4;
constexpr size_t kTlvHeaderSize = 4;

uint32_t readBigEndian(ByteView bytes) {
  uint32_t value = 0;
  for (uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

// Reads one option nibble's value with its extension bytes; false when it is reserved or its
// extension runs past the datagram.
bool readOptionField(ByteView datagram, size_t& offset, uint8_t nibble, uint32_t& value) {
  if (nibble < kNibbleOneByte) {
    value = nibble;
    return true;
  }
  if (nibble == kNibbleOneByte) {
    if (datagram.size() - offset < 1) return false;
    value = uint32_t(datagram[offset]) + 13;
    offset += 1;
    return true;
  }
  if (nibble == kNibbleTwoBytes) {
    if (datagram.size() - offset < 2) return false;
    value = readBigEndian(datagram.subspan(offset, 2)) + 269;
    offset += 2;
    return true;
  }
  return false;
}

struct SecurityOptionsSeen {
  bool mode = false, sender = false, manufacturer = false, session = false, sequence = false,
       hmac = false;
  bool all() const { return mode && sender && manufacturer && session && sequence && hmac; }
};

// False when a security option's value has the wrong length.
bool readSecurityOption(uint32_t number, ByteView value, SecurityHeader& header,
                        SecurityOptionsSeen& seen) {
  switch (number) {
    case kOptionSecurityMode:
      if (value.size() != 1) return false;
      header.securityMode = value[0];
      seen.mode = true;
      return true;
    case kOptionSenderId:
      if (value.size() != kSenderIdSize) return false;
      std::memcpy(header.senderId.data(), value.data(), kSenderIdSize);
      seen.sender = true;
      return true;
    case kOptionManufacturerCode:
      if (value.size() != 2) return false;
      header.manufacturerCode = uint16_t(readBigEndian(value));
      seen.manufacturer = true;
      return true;
    case kOptionSessionId:
      if (value.size() != 4) return false;
      header.sessionId = readBigEndian(value);
      seen.session = true;
      return true;
    case kOptionSequenceNumber:
      if (value.size() != 4) return false;
      header.sequenceNumber = readBigEndian(value);
      seen.sequence = true;
      return true;
    case kOptionHmac:
      if (value.size() > kHmacSize) return false;
      header.hmac.fill(0);
      if (!value.empty()) std::memcpy(header.hmac.data(), value.data(), value.size());
      header.hmacLength = value.size();
      seen.hmac = true;
      return true;
    default:
      return true;
  }
}

bool securityHeaderConsistent(const SecurityHeader& header) {
  switch (header.securityMode) {
    case kSecurityModeSecure:
      return header.hmacLength == kHmacSize;
    case kSecurityModeOpen:
    case kSecurityModeOffboarded:
      return header.hmacLength == 0 && header.sessionId == 0 && header.sequenceNumber == 0;
    default:
      return false;
  }
}

bool splitTlvs(ByteView payload, std::vector<Tlv>& tlvs) {
  size_t offset = 0;
  while (payload.size() - offset >= kTlvHeaderSize) {
    const uint16_t tid = uint16_t(readBigEndian(payload.subspan(offset, 2)));
    const size_t length = readBigEndian(payload.subspan(offset + 2, 2));
    offset += kTlvHeaderSize;
    if (payload.size() - offset < length) return false;
    tlvs.push_back(Tlv{tid, payload.subspan(offset, length)});
    offset += length;
  }
  return offset == payload.size();
}

}  // namespace

std::optional<ParsedPacket> parsePacket(ByteView datagram) {
  if (datagram.size() < kCoapHeaderSize) return std::nullopt;
  ParsedPacket packet;
  packet.version = datagram[0] >> 6;
  packet.type = (datagram[0] >> 4) & 0x03;
  packet.tokenLength = datagram[0] & 0x0F;
  packet.code = datagram[1];
  packet.messageId = uint16_t(readBigEndian(datagram.subspan(2, 2)));
  if (packet.version != kCoapVersion || packet.code != kCoapCodePost ||
      kCoapHeaderSize + packet.tokenLength > datagram.size())
    return std::nullopt;

  if (packet.tokenLength <= kMaxTokenLength)
    std::copy_n(datagram.begin() + kCoapHeaderSize, packet.tokenLength, packet.token.begin());
  size_t offset = kCoapHeaderSize + packet.tokenLength;
  uint32_t optionNumber = 0;
  SecurityOptionsSeen seen;
  std::vector<ByteView> pathSegments;
  bool marker = false;
  while (offset < datagram.size()) {
    const uint8_t first = datagram[offset++];
    if (first == kCoapPayloadMarker) {
      marker = true;
      break;
    }
    const uint8_t deltaNibble = first >> 4;
    const uint8_t lengthNibble = first & 0x0F;
    if (deltaNibble == kNibbleReserved || lengthNibble == kNibbleReserved) return std::nullopt;
    uint32_t delta = 0;
    uint32_t length = 0;
    if (!readOptionField(datagram, offset, deltaNibble, delta) ||
        !readOptionField(datagram, offset, lengthNibble, length))
      return std::nullopt;
    optionNumber += delta;
    if (optionNumber > UINT16_MAX) return std::nullopt;
    if (datagram.size() - offset < length) return std::nullopt;
    const ByteView value = datagram.subspan(offset, length);
    offset += length;
    if (optionNumber == kOptionUriPath) pathSegments.push_back(value);
    if (!readSecurityOption(optionNumber, value, packet.security, seen)) return std::nullopt;
  }
  if (marker) packet.payload = datagram.subspan(offset);

  size_t uriLength = 1;
  for (ByteView segment : pathSegments) uriLength += segment.size() + 1;
  packet.uri.reserve(uriLength);
  packet.uri.push_back('/');
  for (size_t i = 0; i < pathSegments.size(); ++i) {
    if (i > 0) packet.uri.push_back('/');
    packet.uri.append(asText(pathSegments[i]));
  }

  if (!seen.all() || !securityHeaderConsistent(packet.security)) return std::nullopt;
  if (!splitTlvs(packet.payload, packet.tlvs)) return std::nullopt;
  return packet;
}

bool computeMessageHmac(std::string_view uri, const SecurityHeader& header, ByteView payload,
                        ByteView key, Bytes32Out out) {
  std::vector<uint8_t> message;
  message.reserve(uri.size() + 19 + payload.size());
  message.insert(message.end(), uri.begin(), uri.end());
  message.push_back(header.securityMode);
  message.insert(message.end(), header.senderId.begin(), header.senderId.end());
  message.push_back(uint8_t(header.manufacturerCode >> 8));
  message.push_back(uint8_t(header.manufacturerCode));
  for (uint32_t value : {header.sessionId, header.sequenceNumber})
    for (int shift = 24; shift >= 0; shift -= 8) message.push_back(uint8_t(value >> shift));
  message.insert(message.end(), payload.begin(), payload.end());
  return hmacSha256(key, message, out);
}

bool verifyPacketHmac(const ParsedPacket& packet, Bytes32View key) {
  std::array<uint8_t, kHmacSize> expected;
  if (!computeMessageHmac(packet.uri, packet.security, packet.payload, key, expected)) return false;
  uint8_t difference = 0;
  for (size_t i = 0; i < kHmacSize; ++i) difference |= expected[i] ^ packet.security.hmac[i];
  return difference == 0;
}

bool ParsedPacket::verify(Bytes32View key) const { return verifyPacketHmac(*this, key); }

bool sealSecurityHeader(SecurityHeader& header, uint8_t securityMode, const SenderId& senderId,
                        uint32_t sessionId, uint32_t sequenceNumber, std::string_view uri,
                        ByteView payload, ByteView key) {
  if (securityMode != kSecurityModeSecure && securityMode != kSecurityModeOpen) return false;
  header = SecurityHeader{};
  header.hmacLength = kHmacSize;
  header.securityMode = securityMode;
  header.senderId = senderId;
  if (securityMode == kSecurityModeOpen) {
    header.hmacLength = 0;
    return true;
  }
  header.sessionId = sessionId;
  header.sequenceNumber = sequenceNumber;
  return computeMessageHmac(uri, header, payload, key, header.hmac);
}

}  // namespace signet
