/*
 * Builds Art-Net datagrams for the tests and supplies a clock that they move by hand. Most
 * builders start from header(), which returns a zero-filled packet, and then write fields at fixed
 * offsets, so whatever they do not set stays zero; pollReply() goes through ArtPollReplyMembers
 * instead. The spec structs carry defaults, letting a test name only the fields it cares about.
 */
#pragma once

// Art-Net datagrams as nodes send them, for the intake tests.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "ArtNetPacketLayout.h"
#include "ArtPollReplyMembers.h"
#include "IPv4.h"
#include "OVSystemTimeInterface.h"
#include "RdmUid.h"

namespace artnet_test {

// Time stands still until a test changes micros. It starts at 1000 seconds rather than zero.
class ManualClock : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return micros; }
  int64_t micros = 1'000'000'000;
};

inline std::vector<uint8_t> header(uint16_t opCode, size_t length) {
  std::vector<uint8_t> packet(length, 0);
  // The identifier, opcode and protocol version take 12 bytes; a shorter packet is left all zero.
  if (length >= 12) artnet::writeArtNetHeader(packet, opCode);
  return packet;
}

struct PollReplySpec {
  IPv4 ip;
  std::string shortName = "Node";
  uint8_t bindIndex = 1;
  bool rdm = true;
  uint16_t numPorts = 1;
  uint8_t net = 0;
  uint8_t subNet = 0;
  std::vector<uint8_t> swOut = {1};
  RdmUid defaultResponder{};
};

inline ArtPollReplyMembers pollReply(const PollReplySpec& spec) {
  ArtPollReplyMembers reply = ArtPollReplyMembers::empty();
  reply.setIp(spec.ip);
  reply.setShortName(spec.shortName);
  reply.setLongName(spec.shortName + " long");
  reply.data[ArtPollReplyMembers::BIND_INDEX] = spec.bindIndex;
  // Bit 1 of Status1 announces RDM support.
  reply.data[ArtPollReplyMembers::STATUS1] = spec.rdm ? 0x02 : 0x00;
  reply.setNumPorts(spec.numPorts);
  reply.data[ArtPollReplyMembers::NET_SWITCH] = spec.net;
  reply.data[ArtPollReplyMembers::SUB_SWITCH] = spec.subNet;
  // A reply has four port slots, so further entries are ignored. The port count comes from
  // numPorts and is not derived from swOut.
  for (size_t i = 0; i < spec.swOut.size() && i < 4; ++i) {
    reply.data[ArtPollReplyMembers::PORT_TYPES + i] = ArtPollReplyMembers::PORT_TYPE_OUTPUT;
    reply.data[ArtPollReplyMembers::SW_OUT + i] = spec.swOut[i];
  }
  reply.setDefaultResponderUid(spec.defaultResponder);
  return reply;
}

struct TodSpec {
  uint8_t port = 1;
  uint8_t bindIndex = 1;
  uint8_t net = 0;
  uint8_t response = 0;
  uint8_t address = 1;
  uint16_t uidTotal = 0;
  uint8_t block = 0;
};

inline RdmUid uidNumber(uint32_t n) { return RdmUid(0x7A70, n); }

// An ArtTodData with `uids` (UidCount = their number unless `uidCount` says otherwise).
inline std::vector<uint8_t> todData(const TodSpec& spec, const std::vector<RdmUid>& uids,
                                    int uidCount = -1) {
  // The size follows the UIDs really carried, six bytes each: three UIDs give 28 + 18 = 46 bytes.
  // An explicit uidCount changes only the count byte, so the two can be made to disagree.
  std::vector<uint8_t> packet = header(artnet::OP_TOD_DATA, 28 + 6 * uids.size());
  packet[13] = spec.port;
  packet[20] = spec.bindIndex;
  packet[21] = spec.net;
  packet[22] = spec.response;
  packet[23] = spec.address;
  artnet::writeBigEndian16(&packet[24], spec.uidTotal);
  packet[26] = spec.block;
  packet[27] = uint8_t(uidCount < 0 ? uids.size() : size_t(uidCount));
  for (size_t i = 0; i < uids.size(); ++i) {
    uint8_t* at = &packet[28 + 6 * i];
    artnet::writeBigEndian16(at, uids[i].manufacturerId);
    // Big-endian device id: 0xABCDEF is written as 00 AB CD EF.
    for (int b = 0; b < 4; ++b) at[2 + b] = uint8_t(uids[i].deviceId >> (24 - 8 * b));
  }
  return packet;
}

inline std::vector<RdmUid> uidRange(uint32_t first, size_t count) {
  std::vector<RdmUid> uids;
  for (size_t i = 0; i < count; ++i) uids.push_back(uidNumber(first + uint32_t(i)));
  return uids;
}

inline std::vector<uint8_t> ipProgReply(IPv4 ip, IPv4 mask, IPv4 gateway, bool dhcp) {
  std::vector<uint8_t> packet = header(artnet::OP_IP_PROG_REPLY, artnet::ART_IP_PROG_LENGTH);
  artnet::writeIpv4(&packet[16], ip);
  artnet::writeIpv4(&packet[20], mask);
  packet[26] = dhcp ? 0x40 : 0x00;
  artnet::writeIpv4(&packet[28], gateway);
  return packet;
}

inline std::vector<uint8_t> artDmx(uint8_t sequence, uint8_t net, uint8_t subUni, uint16_t length,
                                   size_t dataBytes) {
  std::vector<uint8_t> packet = header(artnet::OP_DMX, 18 + dataBytes);
  packet[12] = sequence;
  packet[14] = subUni;
  packet[15] = net;
  // The declared length is independent of dataBytes, which lets a test announce more or less than
  // it sends.
  artnet::writeBigEndian16(&packet[16], length);
  // Slots hold 1, 2, 3 and so on; the 256th wraps to 0.
  for (size_t i = 0; i < dataBytes; ++i) packet[18 + i] = uint8_t(i + 1);
  return packet;
}

}  // namespace artnet_test
