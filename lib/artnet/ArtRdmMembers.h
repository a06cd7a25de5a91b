#pragma once

// The ArtRdm image: a 24-byte header and a 256-byte RDM area holding the RDM message without
// its start code (sub-start code first).

#include <array>
#include <cstdint>
#include <span>

#include "ArtNetPacketLayout.h"
#include "IPv4.h"

class ArtRdmMembers {
 public:
  static constexpr size_t RDM_VER = 12;
  static constexpr size_t NET = 21;
  static constexpr size_t COMMAND = 22;
  static constexpr size_t ADDRESS = 23;
  static constexpr size_t RDM_DATA = 24;
  static constexpr size_t MESSAGE_LENGTH = 25;  // the RDM message length field
  static constexpr uint8_t SUB_START_CODE = 0x01;

  using Image = std::array<uint8_t, artnet::ART_RDM_IMAGE_LENGTH>;

  // More than 256 RDM bytes are refused with an error record; the RDM area then keeps its
  // default (sub-start code, zeros).
  ArtRdmMembers(uint8_t net, uint8_t address, std::span<const uint8_t> rdm);

  const Image& data() const { return data_; }
  // Bytes to send: the header plus the message from the sub-start code to the checksum.
  size_t length() const { return data_[MESSAGE_LENGTH] + size_t(25); }
  std::span<const uint8_t> bytes() const { return std::span(data_).first(length()); }

  // Trace record of an ArtRdm the scheduler sends: destination, RDM destination UID and PID.
  static void logOutgoingPacket(std::span<const uint8_t> packet, IPv4 destination);

 private:
  Image data_{};
};
