#include "ArtAddressMembers.h"

#include <algorithm>
#include <cstring>

#include "ArtPollReplyMembers.h"
#include "OVLogging.h"

namespace {
void setFlag(uint8_t& byte, bool on) {
  byte = on ? uint8_t(byte | ArtAddressMembers::PROGRAM_FLAG)
            : uint8_t(byte & ~ArtAddressMembers::PROGRAM_FLAG);
}
}  // namespace

ArtAddressMembers::ArtAddressMembers() {
  artnet::writeArtNetHeader(data_, artnet::OP_ADDRESS);
  data_[ACN_PRIORITY] = artnet::ACN_PRIORITY_NO_CHANGE;
}

ArtAddressMembers ArtAddressMembers::fromBytes(std::span<const uint8_t> bytes) {
  ArtAddressMembers members;
  members.data_.fill(0);
  std::copy_n(bytes.begin(), std::min(bytes.size(), members.data_.size()), members.data_.begin());
  return members;
}

void ArtAddressMembers::setShortName(std::string_view name) {
  artnet::writeFixedName(std::span(data_).subspan(SHORT_NAME, SHORT_NAME_SIZE), name);
}

void ArtAddressMembers::setLongName(std::string_view name) {
  artnet::writeFixedName(std::span(data_).subspan(LONG_NAME, LONG_NAME_SIZE), name);
}

void ArtAddressMembers::setNetSwitchValue(uint8_t value) {
  if (value & 0x80) {
    OVPLOG_ERROR << "setNetSwitchValue called with value >127, only the lower 7 bits will be set";
  }
  data_[NET_SWITCH] = uint8_t((data_[NET_SWITCH] & 0x80) | (value & 0x7F));
}

void ArtAddressMembers::setNetSwitchChangeRequested(bool requested) {
  setFlag(data_[NET_SWITCH], requested);
}

void ArtAddressMembers::setSubSwitchValue(uint8_t value) {
  if (value > 15) {
    OVPLOG_ERROR << "setSubSwitchValue called with value >15, only the lower 4 bits will be set";
  }
  data_[SUB_SWITCH] = uint8_t((data_[SUB_SWITCH] & 0x80) | (value & 0x0F));
}

void ArtAddressMembers::setSubSwitchChangeRequested(bool requested) {
  setFlag(data_[SUB_SWITCH], requested);
}

void ArtAddressMembers::setSwOutByte(size_t index, uint8_t value) {
  if (index > 3) {
    OVPLOG_ERROR << "setSwOutByte called for index " << index;
    return;
  }
  if (value > 15) {
    OVPLOG_ERROR << "setSwOutByte " << index
                 << " called with value >15, only the lower 4 bits will be set";
  }
  uint8_t& byte = data_[SW_OUT + index];
  byte = uint8_t((byte & 0x80) | (value & 0x0F));
}

void ArtAddressMembers::setSwOutByteChangeRequested(size_t index, bool requested) {
  if (index > 3) {
    OVPLOG_ERROR << "setSwOutByteChangeRequested called for index " << index;
    return;
  }
  setFlag(data_[SW_OUT + index], requested);
}

void ArtAddressMembers::setUniverse(size_t port, uint16_t portAddress) {
  setNetSwitchValue(uint8_t((portAddress >> 8) & 0x7F));
  setNetSwitchChangeRequested(true);
  setSubSwitchValue(uint8_t((portAddress >> 4) & 0x0F));
  setSubSwitchChangeRequested(true);
  setSwOutByte(port, uint8_t(portAddress & 0x0F));
  setSwOutByteChangeRequested(port, true);
}

uint8_t ArtAddressMembers::getSwInByte(size_t index) const {
  if (index > 3) {
    OVPLOG_ERROR << "getSwInByte called for index " << index;
    return 0;
  }
  return data_[SW_IN + index] & 0x0F;
}

uint8_t ArtAddressMembers::getSwOutByte(size_t index) const {
  if (index > 3) {
    OVPLOG_ERROR << "getSwOutByte called for index " << index;
    return 0;
  }
  return data_[SW_OUT + index] & 0x0F;
}

bool ArtAddressMembers::isSwInByteChangeRequested(size_t index) const {
  return index <= 3 && (data_[SW_IN + index] & PROGRAM_FLAG) != 0;
}

bool ArtAddressMembers::isSwOutByteChangeRequested(size_t index) const {
  return index <= 3 && (data_[SW_OUT + index] & PROGRAM_FLAG) != 0;
}
