#pragma once

#include "IArtNetGateway.h"
#include "IArtNetPacketSender.h"

// Passes every packet unchanged to the controller's Art-Net gateway.
class ArtNetPacketSender : public IArtNetPacketSender {
 public:
  explicit ArtNetPacketSender(IArtNetGateway& gateway) : gateway_(gateway) {}

  ArtNetSendResult sendArtAddressPacket(IPv4 node, const ArtAddressMembers::Image& image,
                                        const std::string& requestId) override {
    return gateway_.sendArtAddressPacket(node, image, requestId);
  }
  ArtNetSendResult sendArtIpProgPacket(IPv4 node, const artnet::ArtIpProgImage& image,
                                       const std::string& requestId) override {
    return gateway_.sendArtIpProgPacket(node, image, requestId);
  }

 private:
  IArtNetGateway& gateway_;
};
