#pragma once

// The controller's way out for the Art-Net device operations: finds the node's connection in
// the node table and queues the image in the Art-Net scheduler at now + 5 microseconds,
// without the per-address spacing. Answers DeviceError 6 when the packet cannot be queued.

#include <string>

#include "ArtAddressMembers.h"
#include "ArtNetPacketImages.h"
#include "ArtNetSendResult.h"
#include "IPv4.h"

class IArtNetGateway {
 public:
  virtual ~IArtNetGateway() = default;
  virtual ArtNetSendResult sendArtAddressPacket(IPv4 node, const ArtAddressMembers::Image& image,
                                                const std::string& requestId) = 0;
  virtual ArtNetSendResult sendArtIpProgPacket(IPv4 node, const artnet::ArtIpProgImage& image,
                                               const std::string& requestId) = 0;
};
