#pragma once

// The Art-Net gateway over the controller: a ready-made ArtAddress or ArtIpProg goes out on
// the link on which the node was last heard (none for an unknown node). Never throws: every
// failure is DeviceError 6.

#include "IArtNetGateway.h"

class OVController;
class OVNetworkLinkInterface;

class OvArtNetGateway : public IArtNetGateway {
 public:
  // Throws std::invalid_argument on a null controller.
  explicit OvArtNetGateway(OVController* controller);

  ArtNetSendResult sendArtAddressPacket(IPv4 node, const ArtAddressMembers::Image& image,
                                        const std::string& requestId) override;
  ArtNetSendResult sendArtIpProgPacket(IPv4 node, const artnet::ArtIpProgImage& image,
                                       const std::string& requestId) override;

 private:
  OVNetworkLinkInterface* nodeLink(IPv4 node);

  OVController* controller_;
};
