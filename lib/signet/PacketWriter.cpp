#include "PacketWriter.h"

namespace signet {
namespace {

// Largest delta or length an option can carry: nibble 14 plus two extension bytes.
constexpr size_t kMaxOptionField = 65535 + 269;

uint8_t nibbleFor(size_t value) {
  if (value < 13) return uint8_t(value);
  if (value < 269) return 13;
  return 14;
}

void appendExtension(std::vector<uint8_t>& out, size_t value) {
  if (value < 13) return;
  if (value < 269) {
    out.push_back(uint8_t(value - 13));
    return;
  }
  const size_t extended = value - 269;
  out.push_back(uint8_t(extended >> 8));
  out.push_back(uint8_t(extended));
}

void appendOption(std::vector<uint8_t>& out, size_t delta, ByteView value) {
  out.push_back(uint8_t(nibbleFor(delta) << 4 | nibbleFor(value.size())));
  appendExtension(out, delta);
  appendExtension(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

bool PacketWriter::appendByte(uint8_t value) {
  bytes_.push_back(value);
  return true;
}

bool PacketWriter::appendU16(uint16_t value) {
  bytes_.push_back(uint8_t(value >> 8));
  bytes_.push_back(uint8_t(value));
  return true;
}

bool PacketWriter::appendU32(uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(uint8_t(value >> shift));
  return true;
}

bool PacketWriter::appendBytes(ByteView bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return true;
}

bool PacketWriter::writeHeader(uint16_t messageId) {
  bytes_.push_back(uint8_t(kCoapVersion << 6 | kCoapTypeNonConfirmable << 4));
  bytes_.push_back(kCoapCodePost);
  return appendU16(messageId);
}

bool PacketWriter::writeUriPath(std::span<const std::string_view> segments, uint16_t& lastOption) {
  if (segments.empty()) return true;
  if (lastOption > kOptionUriPath) return false;
  for (std::string_view segment : segments)
    if (segment.size() > kMaxOptionField) return false;
  uint16_t previous = lastOption;
  for (std::string_view segment : segments) {
    appendOption(bytes_, kOptionUriPath - previous, asBytes(segment));
    previous = kOptionUriPath;
  }
  lastOption = kOptionUriPath;
  return true;
}

bool PacketWriter::writeOption(uint16_t number, uint16_t previous, ByteView value) {
  if (number < previous || value.size() > kMaxOptionField) return false;
  appendOption(bytes_, number - previous, value);
  return true;
}

bool PacketWriter::writeSecurityOptions(const SecurityHeader& header) {
  if (header.hmacLength > kHmacSize) return false;
  const uint8_t manufacturer[2] = {uint8_t(header.manufacturerCode >> 8),
                                   uint8_t(header.manufacturerCode)};
  uint8_t session[4], sequence[4];
  for (int i = 0; i < 4; ++i) {
    session[i] = uint8_t(header.sessionId >> (24 - 8 * i));
    sequence[i] = uint8_t(header.sequenceNumber >> (24 - 8 * i));
  }
  return writeOption(kOptionSecurityMode, kOptionUriPath, ByteView(&header.securityMode, 1)) &&
         writeOption(kOptionSenderId, kOptionSecurityMode, header.senderId) &&
         writeOption(kOptionManufacturerCode, kOptionSenderId, manufacturer) &&
         writeOption(kOptionSessionId, kOptionManufacturerCode, session) &&
         writeOption(kOptionSequenceNumber, kOptionSessionId, sequence) &&
         writeOption(kOptionHmac, kOptionSequenceNumber,
                     ByteView(header.hmac.data(), header.hmacLength));
}

bool PacketWriter::writePayload(ByteView payload) {
  if (payload.empty()) return true;
  bytes_.push_back(kCoapPayloadMarker);
  return appendBytes(payload);
}

}  // namespace signet
