/*
 * Takes a finished ArtAddress or ArtIpProg image together with the destination node and the
 * request's id, and reports the outcome as an ArtNetSendResult; how the packet travels is left to
 * the implementation.
 */
#pragma once

#include <string>

#include "ArtAddressMembers.h"
#include "ArtNetPacketImages.h"
#include "ArtNetSendResult.h"
#include "IPv4.h"

// Where `ArtNetSender` hands the packets it builds.
class IArtNetPacketSender {
 public:
  virtual ~IArtNetPacketSender() = default;
  virtual ArtNetSendResult sendArtAddressPacket(IPv4 node, const ArtAddressMembers::Image& image,
                                                const std::string& requestId) = 0;
  virtual ArtNetSendResult sendArtIpProgPacket(IPv4 node, const artnet::ArtIpProgImage& image,
                                               const std::string& requestId) = 0;
};
