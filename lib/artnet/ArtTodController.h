#pragma once

// How the TOD handlers reach their context. The controller's node table serves only
// `todDataReceived`; the simulated node serves the node-side slots.

#include <cstdint>
#include <span>

#include "IPv4.h"

class OVNetworkLinkInterface;

class ArtTodController {
 public:
  virtual ~ArtTodController() = default;
  virtual void todRequestReceived(IPv4, uint8_t /*net*/, std::span<const uint8_t> /*addresses*/) {}
  virtual void todControlReceived(IPv4, uint8_t /*command*/, uint8_t /*net*/, uint8_t /*address*/) {
  }
  virtual void todDataReceived(IPv4 source, OVNetworkLinkInterface* link,
                               std::span<const uint8_t> packet) = 0;
  virtual void rdmRequestReceived(IPv4, std::span<const uint8_t>) {}
  virtual void rdmSubRequestReceived(IPv4, std::span<const uint8_t>) {}
};
