#pragma once

// The request inside an ArtRdm to the node that advertises the device, inside an LLRP RDM
// command to the target that carries its UID, or handed to the Sig-Net support, all through
// the controller's RDM gateway. Callable from any thread: the only state is the LLRP
// sequence counter.

#include <atomic>
#include <cstdint>

#include "IRdmGateway.h"
#include "IRdmPacketSender.h"

class RdmPacketSender : public IRdmPacketSender {
 public:
  explicit RdmPacketSender(IRdmGateway& gateway) : gateway_(gateway) {}

  RdmSendResult sendArtRdmCommand(const RdmRequestPacket& request) override;
  RdmSendResult sendLlrpRdmCommand(const RdmRequestPacket& request) override;
  RdmSendResult sendSignetRdmCommand(const RdmRequestPacket& request) override;

 private:
  IRdmGateway& gateway_;
};
