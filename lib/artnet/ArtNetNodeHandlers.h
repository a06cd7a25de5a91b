#pragma once

// The handlers that make an Art-Net engine behave as a node: they apply the configuration
// commands a controller sends (ArtAddress, ArtIpProg, ArtInput) to the node's own record
// through its device information manager, whose hooks decide each change, and answer them
// through the engine's scheduler. The simulated devices of the demo run them; the table of
// devices requests are served by ArtTodRequestHandler and ArtTodControlHandler.
//
// A datagram shorter than its packet reads as zero-padded: the fields it does not carry ask
// for no change.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ArtNetHandler.h"
#include "ArtNetPacketLayout.h"
#include "IPv4.h"

class ArtNetDeviceInfoManager;

namespace artnet {
// The bind index a node answers to; 0 stands for it.
constexpr uint8_t NODE_BIND_INDEX = 1;
constexpr uint16_t IP_PROG_REPLY_PORT = ARTNET_PORT;
constexpr uint8_t IP_PROG_REPLY_STATUS_DHCP = 0x40;
}  // namespace artnet

class ArtAddressHandler : public ArtNetHandler {
 public:
  static constexpr size_t LONG_NAME_CHARACTERS = 63;
  static constexpr size_t SHORT_NAME_CHARACTERS = 17;
  // The ArtPollReplies that answer an ArtAddress leave this long after it, without spacing.
  static constexpr uint64_t REPLY_DELAY_MICROS = 10;

  ArtAddressHandler() : ArtNetHandler(artnet::OP_ADDRESS) {}
  void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& manager,
              const ConnectionInfo& connection, ArtNetScheduler* scheduler) override;
  // The ArtAddress Command: indicators, receive flags, analysis and fail-safe modes, and the
  // per-port merge, output style and RDM commands (the low two bits choose the port).
  static void handleCommand(uint8_t command, ArtNetDeviceInfoManager& manager);
};

class ArtIpProgHandler : public ArtNetHandler {
 public:
  ArtIpProgHandler() : ArtNetHandler(artnet::OP_IP_PROG) {}
  void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& manager,
              const ConnectionInfo& connection, ArtNetScheduler* scheduler) override;
};

// Accepts ArtInput for the node's bind index and changes nothing: the node keeps its inputs.
class ArtInputHandler : public ArtNetHandler {
 public:
  ArtInputHandler() : ArtNetHandler(artnet::OP_INPUT) {}
  void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& manager,
              const ConnectionInfo& connection, ArtNetScheduler* scheduler) override;
};

namespace artnet {
// The ArtIpProgReply image (34 bytes) carrying the node's address, mask, gateway and DHCP
// state.
std::array<uint8_t, ART_IP_PROG_LENGTH> buildArtIpProgReply(IPv4 ip, IPv4 mask, IPv4 gateway,
                                                            bool dhcp);
// A name field of a received packet as a node stores it: up to the first zero, at most
// `characters`, each character that is not printable ASCII a blank.
std::string receivedName(std::span<const uint8_t> field, size_t characters);
}  // namespace artnet
