#pragma once

#include "ArtNetRequests.h"
#include "ArtNetSendResult.h"

// The Art-Net device operations of the command runner: each turns its request into one
// ArtAddress or ArtIpProg packet.
class IArtNetSender {
 public:
  virtual ~IArtNetSender() = default;
  virtual ArtNetSendResult sendIdentify(const ArtNetIdentifyRequest& request) = 0;
  virtual ArtNetSendResult sendSetLongName(const ArtNetNameRequest& request) = 0;
  virtual ArtNetSendResult sendSetShortName(const ArtNetNameRequest& request) = 0;
  virtual ArtNetSendResult sendSetDmxUniverse(const ArtNetDmxUniverseRequest& request) = 0;
  virtual ArtNetSendResult sendSetPortProtocol(const ArtNetPortProtocolRequest& request) = 0;
  virtual ArtNetSendResult sendSetPort(const ArtNetPortRequest& request) = 0;
  virtual ArtNetSendResult sendSetIpAndSubnet(const ArtNetIpRequest& request) = 0;
  virtual ArtNetSendResult sendEnableDhcp(const ArtNetDhcpRequest& request) = 0;
};
