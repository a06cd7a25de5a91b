#pragma once

// Makes sockets of one kind (real, captured, replayed, simulated) and owns each until a
// caller takes it over with `releaseSocket`.

#include <memory>

#include "OVUdpSocket.h"

class UdpSocketFactory {
 public:
  virtual ~UdpSocketFactory() = default;
  // Whether `createSocket` may be called now.
  virtual bool canCreateSocket() = 0;
  // A new, closed socket; the factory keeps ownership.
  virtual OVUdpSocket& createSocket() = 0;
  // Hands over a socket the factory holds; empty when it does not hold it.
  virtual std::unique_ptr<OVUdpSocket> releaseSocket(OVUdpSocket& socket) = 0;
};
