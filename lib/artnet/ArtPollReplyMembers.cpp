/*
 * Builds and reads the 239-byte ArtPollReply image in place: each setter writes only its own fixed
 * offsets in `data`, so an image taken over by fromBytes() keeps the other bytes as received. The
 * name accessors share writeFixedName() and readFixedName(), and the UID accessors convert between
 * big-endian bytes and RdmUid.
 */
#include "ArtPollReplyMembers.h"

#include <algorithm>
#include <cstring>

namespace artnet {

void writeFixedName(std::span<uint8_t> field, std::string_view text) {
  std::fill(field.begin(), field.end(), uint8_t(0));
  // The last byte is held back for the terminating zero, so `field` needs at least one byte. An
  // 18-byte field takes 17 characters of a 20-character name.
  const size_t count = std::min(text.size(), field.size() - 1);
  std::copy_n(text.begin(), count, field.begin());
}

std::string readFixedName(std::span<const uint8_t> field) {
  const size_t limit = field.size() - 1;
  size_t length = 0;
  while (length < limit && field[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(field.data()), length);
}

}  // namespace artnet

ArtPollReplyMembers ArtPollReplyMembers::empty() {
  ArtPollReplyMembers reply;
  artnet::writeArtNetHeader(reply.data, artnet::OP_POLL_REPLY);
  // ArtPollReply carries neither ProtVer field: bytes 10-13 are the IP address.
  reply.data[10] = 0;
  reply.data[11] = 0;
  // Low byte first: 6454 is 0x1936, so byte 14 gets 0x36 and byte 15 gets 0x19.
  reply.data[PORT] = uint8_t(artnet::ARTNET_PORT);
  reply.data[PORT + 1] = uint8_t(artnet::ARTNET_PORT >> 8);
  return reply;
}

ArtPollReplyMembers ArtPollReplyMembers::fromBytes(std::span<const uint8_t> bytes) {
  ArtPollReplyMembers reply;
  std::copy_n(bytes.begin(), std::min(bytes.size(), reply.data.size()), reply.data.begin());
  return reply;
}

MacAddress ArtPollReplyMembers::mac() const {
  MacAddress::Bytes bytes;
  std::memcpy(bytes.data(), &data[MAC], bytes.size());
  return MacAddress::fromBytes(bytes);
}

void ArtPollReplyMembers::setMac(const MacAddress& mac) {
  std::memcpy(&data[MAC], mac.bytes().data(), 6);
}

RdmUid ArtPollReplyMembers::defaultResponderUid() const {
  const uint8_t* at = &data[DEFAULT_RESP_UID];
  // The casts widen each byte before its shift; as an int, a top byte of 0x80 or more would reach
  // the sign bit.
  return RdmUid(artnet::readBigEndian16(at),
                uint32_t(at[2]) << 24 | uint32_t(at[3]) << 16 | uint32_t(at[4]) << 8 | at[5]);
}

void ArtPollReplyMembers::setDefaultResponderUid(const RdmUid& uid) {
  uint8_t* at = &data[DEFAULT_RESP_UID];
  artnet::writeBigEndian16(at, uid.manufacturerId);
  // The shifts run 24, 16, 8, 0, so device ID 0x01020304 is stored as 01 02 03 04.
  for (int i = 0; i < 4; ++i) at[2 + i] = uint8_t(uid.deviceId >> (24 - 8 * i));
}

std::string ArtPollReplyMembers::shortName() const {
  return artnet::readFixedName(std::span(data).subspan(SHORT_NAME, SHORT_NAME_SIZE));
}

std::string ArtPollReplyMembers::longName() const {
  return artnet::readFixedName(std::span(data).subspan(LONG_NAME, LONG_NAME_SIZE));
}

void ArtPollReplyMembers::setShortName(std::string_view name) {
  artnet::writeFixedName(std::span(data).subspan(SHORT_NAME, SHORT_NAME_SIZE), name);
}

void ArtPollReplyMembers::setLongName(std::string_view name) {
  artnet::writeFixedName(std::span(data).subspan(LONG_NAME, LONG_NAME_SIZE), name);
}
