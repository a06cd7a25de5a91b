#pragma once

// Ready-to-send RDM request frames (start code to checksum) for the operations a user can
// trigger, written with the controller's RDM engine and its transaction counter. Each
// answers no frame when the engine refuses: queries off, RDM disabled, or no handler for the
// PID. The destination UID comes first.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "IPv4.h"
#include "RdmUid.h"

using RdmRequestBytes = std::optional<std::vector<uint8_t>>;

class IRdmPacketBuilder {
 public:
  virtual ~IRdmPacketBuilder() = default;
  virtual RdmRequestBytes buildSetIdentify(const RdmUid& uid, bool on) = 0;
  // The characters before the first NUL, at most 32.
  virtual RdmRequestBytes buildSetDeviceLabel(const RdmUid& uid,
                                              const std::array<char, 32>& label) = 0;
  virtual RdmRequestBytes buildSetDmxStartAddress(const RdmUid& uid, uint16_t address) = 0;
  virtual RdmRequestBytes buildSetDmxPersonality(const RdmUid& uid, uint8_t personality) = 0;
  virtual RdmRequestBytes buildGetIdentify(const RdmUid& uid) = 0;
  virtual RdmRequestBytes buildGetDeviceLabel(const RdmUid& uid) = 0;
  virtual RdmRequestBytes buildGetDmxStartAddress(const RdmUid& uid) = 0;
  virtual RdmRequestBytes buildGetDmxPersonality(const RdmUid& uid) = 0;
  virtual RdmRequestBytes buildGetQueuedMessage(const RdmUid& uid, uint8_t statusType) = 0;
  virtual RdmRequestBytes buildGetIpv4CurrentAddress(const RdmUid& uid, uint32_t interfaceId) = 0;
  virtual RdmRequestBytes buildGetIpv4DhcpMode(const RdmUid& uid, uint32_t interfaceId) = 0;
  // E1.20's reset kinds: 0x01 warm, 0xFF cold.
  virtual RdmRequestBytes buildResetDevice(const RdmUid& uid, uint8_t kind) = 0;
  // The interface id comes last, after the values.
  virtual RdmRequestBytes buildSetIpv4StaticAddress(const RdmUid& uid, IPv4 address,
                                                    uint8_t prefixLength, uint32_t interfaceId) = 0;
  virtual RdmRequestBytes buildSetIpv4DhcpMode(const RdmUid& uid, bool enable,
                                               uint32_t interfaceId) = 0;
  virtual RdmRequestBytes buildApplyInterfaceConfiguration(const RdmUid& uid,
                                                           uint32_t interfaceId) = 0;
};
