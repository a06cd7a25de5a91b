#pragma once

// The RDM gateway over the controller: look-ups in the controller's tables (each under the
// table's own lock, handing out copies or links), request frames written with the
// controller's RDM engine, and the three send paths.
//
// Locks: every builder holds the controller mutex (the tick lock) while it advances the RDM
// engine's transaction counter, which the tick's polls share; so no builder may be called
// under the tick lock or the command coordinator's mutex. The look-ups and sends take only
// the tables' and the senders' own locks.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "IRdmGateway.h"
#include "IRdmPacketBuilder.h"

class OVController;

class OvRdmGateway : public IRdmGateway, public IRdmPacketBuilder {
 public:
  // Throws std::invalid_argument on a null controller.
  explicit OvRdmGateway(OVController* controller);

  std::optional<RdmDevice> findRdmDevice(const RdmUid& uid) override;
  std::optional<ArtNetTodEntry> artRdmRoute(const RdmUid& uid) override;
  OVNetworkLinkInterface* nodeLink(IPv4 node) override;
  RdmSendResult scheduleArtRdm(IPv4 node, OVNetworkLinkInterface* link, uint8_t net,
                               uint8_t address, std::span<const uint8_t> rdm,
                               const std::string& requestId) override;
  // No LLRP target carries the UID: LlrpError 0.
  RdmSendResult sendLlrpRdmByUid(const RdmUid& uid, std::span<const uint8_t> frame,
                                 const std::string& requestId) override;
  // The sequence number comes from the controller's Sig-Net series.
  RdmSendResult sendSignetRdmByUid(const RdmUid& uid, std::span<const uint8_t> frame,
                                   int64_t timeoutMs, const std::string& requestId) override;

  RdmRequestBytes buildSetIdentify(const RdmUid& uid, bool on) override;
  RdmRequestBytes buildSetDeviceLabel(const RdmUid& uid,
                                      const std::array<char, 32>& label) override;
  RdmRequestBytes buildSetDmxStartAddress(const RdmUid& uid, uint16_t address) override;
  RdmRequestBytes buildSetDmxPersonality(const RdmUid& uid, uint8_t personality) override;
  RdmRequestBytes buildGetIdentify(const RdmUid& uid) override;
  RdmRequestBytes buildGetDeviceLabel(const RdmUid& uid) override;
  RdmRequestBytes buildGetDmxStartAddress(const RdmUid& uid) override;
  RdmRequestBytes buildGetDmxPersonality(const RdmUid& uid) override;
  RdmRequestBytes buildGetQueuedMessage(const RdmUid& uid, uint8_t statusType) override;
  RdmRequestBytes buildGetIpv4CurrentAddress(const RdmUid& uid, uint32_t interfaceId) override;
  RdmRequestBytes buildGetIpv4DhcpMode(const RdmUid& uid, uint32_t interfaceId) override;
  RdmRequestBytes buildResetDevice(const RdmUid& uid, uint8_t kind) override;
  RdmRequestBytes buildSetIpv4StaticAddress(const RdmUid& uid, IPv4 address, uint8_t prefixLength,
                                            uint32_t interfaceId) override;
  RdmRequestBytes buildSetIpv4DhcpMode(const RdmUid& uid, bool enable,
                                       uint32_t interfaceId) override;
  RdmRequestBytes buildApplyInterfaceConfiguration(const RdmUid& uid,
                                                   uint32_t interfaceId) override;

 private:
  // A request for a PID the engine has a handler for; none when the engine refuses.
  RdmRequestBytes build(const RdmUid& uid, uint8_t commandClass, uint16_t pid,
                        std::span<const uint8_t> data = {});

  OVController* controller_;
};
