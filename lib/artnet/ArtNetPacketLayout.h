#pragma once

// The Art-Net 4 wire constants the engine uses, and the common header every packet starts
// with ("Art-Net\0", OpCode little-endian, protocol revision 14).

#include <cstddef>
#include <cstdint>
#include <span>

#include "IPv4.h"

namespace artnet {

constexpr uint16_t ARTNET_PORT = 6454;
constexpr uint8_t ARTNET_PROTOCOL_VERSION = 14;
constexpr size_t ARTNET_HEADER_SIZE = 12;  // ID, OpCode, ProtVerHi, ProtVerLo

constexpr uint16_t OP_POLL = 0x2000;
constexpr uint16_t OP_POLL_REPLY = 0x2100;
constexpr uint16_t OP_DIAG_DATA = 0x2300;
constexpr uint16_t OP_DMX = 0x5000;
constexpr uint16_t OP_SYNC = 0x5200;
constexpr uint16_t OP_ADDRESS = 0x6000;
constexpr uint16_t OP_INPUT = 0x7000;
constexpr uint16_t OP_TOD_REQUEST = 0x8000;
constexpr uint16_t OP_TOD_DATA = 0x8100;
constexpr uint16_t OP_TOD_CONTROL = 0x8200;
constexpr uint16_t OP_RDM = 0x8300;
constexpr uint16_t OP_IP_PROG = 0xF800;
constexpr uint16_t OP_IP_PROG_REPLY = 0xF900;

constexpr size_t ART_POLL_LENGTH = 22;
constexpr size_t ART_POLL_REPLY_LENGTH = 239;
constexpr size_t ART_ADDRESS_LENGTH = 107;
constexpr size_t ART_IP_PROG_LENGTH = 34;
constexpr size_t ART_TOD_REQUEST_LENGTH = 56;
constexpr size_t ART_TOD_CONTROL_LENGTH = 24;
constexpr size_t ART_RDM_HEADER_LENGTH = 24;
constexpr size_t ART_RDM_MAX_RDM_LENGTH = 256;
constexpr size_t ART_RDM_IMAGE_LENGTH = ART_RDM_HEADER_LENGTH + ART_RDM_MAX_RDM_LENGTH;

constexpr uint8_t ART_POLL_DEFAULT_DIAG_PRIORITY = 0xF0;  // DpAll: no diagnostics filter

// ArtAddress Command values (Art-Net 4 table "ArtAddress Command").
constexpr uint8_t AC_NONE = 0x00;
constexpr uint8_t AC_LED_NORMAL = 0x02;
constexpr uint8_t AC_LED_LOCATE = 0x04;
constexpr uint8_t AC_ARTNET_SEL = 0x60;  // + port index
constexpr uint8_t AC_ACN_SEL = 0x70;     // + port index
// AcnPriority 255: leave the node's sACN priority as it is.
constexpr uint8_t ACN_PRIORITY_NO_CHANGE = 255;

// ArtIpProg Command bits.
constexpr uint8_t IP_PROG_ENABLE = 0x80;
constexpr uint8_t IP_PROG_DHCP = 0x40;
constexpr uint8_t IP_PROG_GATEWAY = 0x10;
constexpr uint8_t IP_PROG_RESET = 0x08;
constexpr uint8_t IP_PROG_IP = 0x04;
constexpr uint8_t IP_PROG_MASK = 0x02;

// ArtTodRequest / ArtTodControl / ArtRdm commands.
constexpr uint8_t TOD_FULL = 0x00;
constexpr uint8_t ATC_FLUSH = 0x01;
constexpr uint8_t ATC_INC_ON = 0x03;
constexpr uint8_t AR_PROCESS = 0x00;
constexpr uint8_t ART_RDM_VERSION = 0x01;
constexpr size_t ART_TOD_REQUEST_MAX_ADDRESSES = 32;

// Writes the common header; the rest of `packet` is left as it is.
void writeArtNetHeader(std::span<uint8_t> packet, uint16_t opCode);
// The OpCode of a datagram of at least 10 bytes; 0 for a shorter one.
uint16_t readOpCode(std::span<const uint8_t> packet);

inline void writeBigEndian16(uint8_t* at, uint16_t value) {
  at[0] = uint8_t(value >> 8);
  at[1] = uint8_t(value);
}
inline uint16_t readBigEndian16(const uint8_t* at) { return uint16_t(at[0] << 8 | at[1]); }
inline void writeIpv4(uint8_t* at, IPv4 address) {
  for (int i = 0; i < 4; ++i) at[i] = address.octet(i);
}
inline IPv4 readIpv4(const uint8_t* at) { return IPv4::fromOctets(at[0], at[1], at[2], at[3]); }

}  // namespace artnet
