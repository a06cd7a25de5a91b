#pragma once

// Where an Art-Net node's last datagram came from: a copy of the socket layer's record, kept
// by the node table with the node.

#include "ConnectionInfo.h"

class ArtNetConnectionInfo : public ConnectionInfo {
 public:
  ArtNetConnectionInfo() = default;
  explicit ArtNetConnectionInfo(const ConnectionInfo& info) : ConnectionInfo(info) {}
};
