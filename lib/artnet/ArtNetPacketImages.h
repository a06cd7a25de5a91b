#pragma once

// Builders of the fixed-size Art-Net packets the controller sends besides ArtAddress,
// ArtPollReply and ArtRdm (those have image classes of their own). Every byte not named
// is zero.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "ArtNetPacketLayout.h"
#include "IPv4.h"

namespace artnet {

using ArtPollImage = std::array<uint8_t, ART_POLL_LENGTH>;
using ArtIpProgImage = std::array<uint8_t, ART_IP_PROG_LENGTH>;
using ArtTodRequestImage = std::array<uint8_t, ART_TOD_REQUEST_LENGTH>;
using ArtTodControlImage = std::array<uint8_t, ART_TOD_CONTROL_LENGTH>;

// Flags at 12, DiagPriority at 13, target range 0, EstaMan and Oem high byte first.
ArtPollImage buildArtPoll(uint8_t flags, uint8_t diagPriority, uint16_t estaMan, uint16_t oem);

// Command at 14, ProgIp 16-19, ProgSm 20-23, ProgPort 0, ProgDg 26-29.
ArtIpProgImage buildArtIpProg(uint8_t command, IPv4 ip, IPv4 mask, IPv4 gateway);
// The program-IP-and-mask command (0x86), with the gateway bit (0x96) when one is given.
ArtIpProgImage buildArtIpProgAddress(IPv4 ip, IPv4 mask, std::optional<IPv4> gateway);
// The enable-DHCP command (0xC0).
ArtIpProgImage buildArtIpProgDhcp();

// TodFull for `net` (7 bits) and up to 32 addresses (low Port-Address bytes); further
// addresses are not sent.
ArtTodRequestImage buildArtTodRequest(uint8_t net, std::span<const uint8_t> addresses);

// Net at 21, Command at 22 (AtcFlush or AtcIncOn), Address at 23.
ArtTodControlImage buildArtTodControl(uint8_t net, uint8_t command, uint8_t address);

}  // namespace artnet
