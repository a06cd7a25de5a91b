#include "ArtNetPacketImages.h"

#include <algorithm>

namespace artnet {

ArtPollImage buildArtPoll(uint8_t flags, uint8_t diagPriority, uint16_t estaMan, uint16_t oem) {
  ArtPollImage packet{};
  writeArtNetHeader(packet, OP_POLL);
  packet[12] = flags;
  packet[13] = diagPriority;
  writeBigEndian16(&packet[18], estaMan);
  writeBigEndian16(&packet[20], oem);
  return packet;
}

ArtIpProgImage buildArtIpProg(uint8_t command, IPv4 ip, IPv4 mask, IPv4 gateway) {
  ArtIpProgImage packet{};
  writeArtNetHeader(packet, OP_IP_PROG);
  packet[14] = command;
  writeIpv4(&packet[16], ip);
  writeIpv4(&packet[20], mask);
  writeIpv4(&packet[26], gateway);
  return packet;
}

ArtIpProgImage buildArtIpProgAddress(IPv4 ip, IPv4 mask, std::optional<IPv4> gateway) {
  uint8_t command = IP_PROG_ENABLE | IP_PROG_IP | IP_PROG_MASK;
  if (gateway) command |= IP_PROG_GATEWAY;
  return buildArtIpProg(command, ip, mask, gateway.value_or(IPv4()));
}

ArtIpProgImage buildArtIpProgDhcp() {
  return buildArtIpProg(IP_PROG_ENABLE | IP_PROG_DHCP, IPv4(), IPv4(), IPv4());
}

ArtTodRequestImage buildArtTodRequest(uint8_t net, std::span<const uint8_t> addresses) {
  ArtTodRequestImage packet{};
  writeArtNetHeader(packet, OP_TOD_REQUEST);
  packet[21] = uint8_t(net & 0x7F);
  packet[22] = TOD_FULL;
  const size_t count = std::min(addresses.size(), ART_TOD_REQUEST_MAX_ADDRESSES);
  packet[23] = uint8_t(count);
  std::copy_n(addresses.begin(), count, packet.begin() + 24);
  return packet;
}

ArtTodControlImage buildArtTodControl(uint8_t net, uint8_t command, uint8_t address) {
  ArtTodControlImage packet{};
  writeArtNetHeader(packet, OP_TOD_CONTROL);
  packet[21] = uint8_t(net & 0x7F);
  packet[22] = command;
  packet[23] = address;
  return packet;
}

}  // namespace artnet
