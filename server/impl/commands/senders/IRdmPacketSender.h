#pragma once

// Puts one finished RDM request on the wire over one named transport. It neither builds,
// retries nor chooses: every outcome is a value, the planned departure time or an error.

#include "IRdmGateway.h"
#include "RdmRequestPacket.h"

class IRdmPacketSender {
 public:
  virtual ~IRdmPacketSender() = default;
  virtual RdmSendResult sendArtRdmCommand(const RdmRequestPacket& request) = 0;
  virtual RdmSendResult sendLlrpRdmCommand(const RdmRequestPacket& request) = 0;
  virtual RdmSendResult sendSignetRdmCommand(const RdmRequestPacket& request) = 0;
};
