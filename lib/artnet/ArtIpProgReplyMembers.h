#pragma once

// The 34-byte ArtIpProgReply image (Art-Net 4 layout) with accessors for the node's
// programmed address, mask, gateway and DHCP state. The sender's address is not in it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "ArtNetPacketLayout.h"
#include "IPv4.h"

struct ArtIpProgReplyMembers {
  static constexpr size_t PROG_IP = 16;
  static constexpr size_t PROG_SM = 20;
  static constexpr size_t PROG_PORT = 24;  // deprecated by Art-Net 4
  static constexpr size_t STATUS = 26;
  static constexpr size_t PROG_DG = 28;
  static constexpr uint8_t STATUS_DHCP_ENABLED = 0x40;

  std::array<uint8_t, artnet::ART_IP_PROG_LENGTH> data{};

  // The first 34 bytes of `bytes`, zero-padded when shorter.
  static ArtIpProgReplyMembers fromBytes(std::span<const uint8_t> bytes) {
    ArtIpProgReplyMembers reply;
    std::copy_n(bytes.begin(), std::min(bytes.size(), reply.data.size()), reply.data.begin());
    return reply;
  }

  IPv4 progIp() const { return artnet::readIpv4(&data[PROG_IP]); }
  IPv4 progSm() const { return artnet::readIpv4(&data[PROG_SM]); }
  IPv4 progDg() const { return artnet::readIpv4(&data[PROG_DG]); }
  bool dhcpEnabled() const { return (data[STATUS] & STATUS_DHCP_ENABLED) != 0; }
  void setProgIp(IPv4 address) { artnet::writeIpv4(&data[PROG_IP], address); }
  void setProgSm(IPv4 address) { artnet::writeIpv4(&data[PROG_SM], address); }
  void setProgDg(IPv4 address) { artnet::writeIpv4(&data[PROG_DG], address); }

  friend bool operator==(const ArtIpProgReplyMembers&, const ArtIpProgReplyMembers&) = default;
};
