#pragma once

// The 239-byte ArtPollReply image (Art-Net 4 layout) with accessors for the fields the
// engine reads and writes. Multi-byte fields keep their wire byte order in the image.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ArtNetPacketLayout.h"
#include "IPv4.h"
#include "MacAddress.h"
#include "RdmUid.h"

struct ArtPollReplyMembers {
  static constexpr size_t IP = 10;
  static constexpr size_t PORT = 14;  // little-endian
  static constexpr size_t VERS_INFO = 16;
  static constexpr size_t NET_SWITCH = 18;
  static constexpr size_t SUB_SWITCH = 19;
  static constexpr size_t OEM = 20;
  static constexpr size_t UBEA_VERSION = 22;
  static constexpr size_t STATUS1 = 23;
  static constexpr size_t ESTA_MAN = 24;  // low byte first
  static constexpr size_t SHORT_NAME = 26;
  static constexpr size_t SHORT_NAME_SIZE = 18;
  static constexpr size_t LONG_NAME = 44;
  static constexpr size_t LONG_NAME_SIZE = 64;
  static constexpr size_t NODE_REPORT = 108;
  static constexpr size_t NUM_PORTS = 172;
  static constexpr size_t PORT_TYPES = 174;
  static constexpr size_t GOOD_INPUT = 178;
  static constexpr size_t GOOD_OUTPUT_A = 182;
  static constexpr size_t SW_IN = 186;
  static constexpr size_t SW_OUT = 190;
  static constexpr size_t ACN_PRIORITY = 194;
  static constexpr size_t SW_MACRO = 195;
  static constexpr size_t SW_REMOTE = 196;
  static constexpr size_t STYLE = 200;
  static constexpr size_t MAC = 201;
  static constexpr size_t BIND_IP = 207;
  static constexpr size_t BIND_INDEX = 211;
  static constexpr size_t STATUS2 = 212;
  static constexpr size_t GOOD_OUTPUT_B = 213;
  static constexpr size_t STATUS3 = 217;
  static constexpr size_t DEFAULT_RESP_UID = 218;
  static constexpr size_t USER = 224;
  static constexpr size_t REFRESH_RATE = 226;

  static constexpr uint8_t PORT_TYPE_OUTPUT = 0x80;
  static constexpr uint8_t PORT_TYPE_INPUT = 0x40;

  std::array<uint8_t, artnet::ART_POLL_REPLY_LENGTH> data{};

  // A zeroed reply with the header and port 6454 written.
  static ArtPollReplyMembers empty();
  // The first 239 bytes of `bytes`, zero-padded when shorter.
  static ArtPollReplyMembers fromBytes(std::span<const uint8_t> bytes);

  IPv4 ip() const { return artnet::readIpv4(&data[IP]); }
  void setIp(IPv4 address) { artnet::writeIpv4(&data[IP], address); }
  IPv4 bindIp() const { return artnet::readIpv4(&data[BIND_IP]); }
  void setBindIp(IPv4 address) { artnet::writeIpv4(&data[BIND_IP], address); }
  uint16_t versInfo() const { return artnet::readBigEndian16(&data[VERS_INFO]); }
  void setVersInfo(uint16_t value) { artnet::writeBigEndian16(&data[VERS_INFO], value); }
  uint16_t oem() const { return artnet::readBigEndian16(&data[OEM]); }
  void setOem(uint16_t value) { artnet::writeBigEndian16(&data[OEM], value); }
  uint16_t estaMan() const { return uint16_t(data[ESTA_MAN] | data[ESTA_MAN + 1] << 8); }
  void setEstaMan(uint16_t value) {
    data[ESTA_MAN] = uint8_t(value);
    data[ESTA_MAN + 1] = uint8_t(value >> 8);
  }
  uint16_t numPorts() const { return artnet::readBigEndian16(&data[NUM_PORTS]); }
  void setNumPorts(uint16_t value) { artnet::writeBigEndian16(&data[NUM_PORTS], value); }
  uint16_t refreshRate() const { return artnet::readBigEndian16(&data[REFRESH_RATE]); }
  void setRefreshRate(uint16_t value) { artnet::writeBigEndian16(&data[REFRESH_RATE], value); }
  uint16_t user() const { return artnet::readBigEndian16(&data[USER]); }
  void setUser(uint16_t value) { artnet::writeBigEndian16(&data[USER], value); }
  MacAddress mac() const;
  void setMac(const MacAddress& mac);
  RdmUid defaultResponderUid() const;
  void setDefaultResponderUid(const RdmUid& uid);
  // Up to the first zero byte, at most 17 (short) or 63 (long) bytes.
  std::string shortName() const;
  std::string longName() const;
  // Copies at most 17 / 63 bytes and zero-fills the rest of the field.
  void setShortName(std::string_view name);
  void setLongName(std::string_view name);

  friend bool operator==(const ArtPollReplyMembers&, const ArtPollReplyMembers&) = default;
};

namespace artnet {
// Copies at most field.size() - 1 bytes of `text` and zero-fills the rest of the field, so
// the field always ends with a zero byte.
void writeFixedName(std::span<uint8_t> field, std::string_view text);
// The bytes of a fixed field up to its first zero, at most field.size() - 1 bytes.
std::string readFixedName(std::span<const uint8_t> field);
}  // namespace artnet
