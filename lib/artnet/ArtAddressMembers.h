#pragma once

// The 107-byte ArtAddress image. Setters keep bit 7 of the byte they change (the node's
// "program this value" flag) and clip values that do not fit, logging the clip.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "ArtNetPacketLayout.h"

class ArtAddressMembers {
 public:
  static constexpr size_t NET_SWITCH = 12;
  static constexpr size_t BIND_INDEX = 13;
  static constexpr size_t SHORT_NAME = 14;
  static constexpr size_t SHORT_NAME_SIZE = 18;
  static constexpr size_t LONG_NAME = 32;
  static constexpr size_t LONG_NAME_SIZE = 64;
  static constexpr size_t SW_IN = 96;
  static constexpr size_t SW_OUT = 100;
  static constexpr size_t SUB_SWITCH = 104;
  static constexpr size_t ACN_PRIORITY = 105;
  static constexpr size_t COMMAND = 106;
  static constexpr uint8_t PROGRAM_FLAG = 0x80;

  using Image = std::array<uint8_t, artnet::ART_ADDRESS_LENGTH>;

  // Header written, AcnPriority "no change", every other field zero.
  ArtAddressMembers();
  // An image as received; shorter input is zero-padded.
  static ArtAddressMembers fromBytes(std::span<const uint8_t> bytes);

  const Image& data() const { return data_; }

  void setBindIndex(uint8_t bindIndex) { data_[BIND_INDEX] = bindIndex; }
  void setCommand(uint8_t command) { data_[COMMAND] = command; }
  void setAcnPriority(uint8_t priority) { data_[ACN_PRIORITY] = priority; }
  void setShortName(std::string_view name);
  void setLongName(std::string_view name);

  void setNetSwitchValue(uint8_t value);
  void setNetSwitchChangeRequested(bool requested);
  void setSubSwitchValue(uint8_t value);
  void setSubSwitchChangeRequested(bool requested);
  void setSwOutByte(size_t index, uint8_t value);
  void setSwOutByteChangeRequested(size_t index, bool requested);
  // Programs NetSwitch, SubSwitch and SwOut[port] from a 15-bit Port-Address, each with its
  // program flag set.
  void setUniverse(size_t port, uint16_t portAddress);

  uint8_t netSwitch() const { return data_[NET_SWITCH]; }
  uint8_t subSwitch() const { return data_[SUB_SWITCH]; }
  uint8_t bindIndex() const { return data_[BIND_INDEX]; }
  uint8_t command() const { return data_[COMMAND]; }
  uint8_t acnPriority() const { return data_[ACN_PRIORITY]; }
  // Low four bits of SwIn/SwOut[index]; 0 (with an error record) for an index above 3.
  uint8_t getSwInByte(size_t index) const;
  uint8_t getSwOutByte(size_t index) const;
  bool isSwInByteChangeRequested(size_t index) const;
  bool isSwOutByteChangeRequested(size_t index) const;

 private:
  Image data_{};
};
