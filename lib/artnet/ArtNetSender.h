#pragma once

// Builds the ArtAddress and ArtIpProg packets of the Art-Net device operations and hands
// them to the packet sender; a failed send is logged once and returned unchanged.

#include "ArtAddressMembers.h"
#include "IArtNetPacketSender.h"
#include "IArtNetSender.h"

class ArtNetSender : public IArtNetSender {
 public:
  explicit ArtNetSender(IArtNetPacketSender& packets) : packets_(packets) {}

  ArtNetSendResult sendIdentify(const ArtNetIdentifyRequest& request) override;
  ArtNetSendResult sendSetLongName(const ArtNetNameRequest& request) override;
  ArtNetSendResult sendSetShortName(const ArtNetNameRequest& request) override;
  ArtNetSendResult sendSetDmxUniverse(const ArtNetDmxUniverseRequest& request) override;
  ArtNetSendResult sendSetPortProtocol(const ArtNetPortProtocolRequest& request) override;
  ArtNetSendResult sendSetPort(const ArtNetPortRequest& request) override;
  ArtNetSendResult sendSetIpAndSubnet(const ArtNetIpRequest& request) override;
  ArtNetSendResult sendEnableDhcp(const ArtNetDhcpRequest& request) override;

  // The ArtAddress images of the operations, without sending.
  static ArtAddressMembers identifyPacket(const ArtNetIdentifyRequest& request);
  static ArtAddressMembers longNamePacket(const ArtNetNameRequest& request);
  static ArtAddressMembers shortNamePacket(const ArtNetNameRequest& request);
  static ArtAddressMembers dmxUniversePacket(const ArtNetDmxUniverseRequest& request);
  static ArtAddressMembers portProtocolPacket(const ArtNetPortProtocolRequest& request);
  static ArtAddressMembers portPacket(const ArtNetPortRequest& request);

 private:
  IArtNetPacketSender& packets_;
};
