#pragma once

// Sockets for fuzz targets that run an engine over the socket layer: every packet is taken
// and nothing is sent anywhere.

#include <memory>
#include <span>
#include <vector>

#include "OVUdpSocket.h"
#include "UdpSocketFactory.h"

namespace mx::fuzz {

// Takes every packet and sends nothing.
class SinkSocket : public OVUdpSocket {
 public:
  void open(uint16_t) override {}
  void close() override { stopDelivery(); }
  bool sendPacket(IPv4, uint16_t, std::span<const uint8_t>, OVNetworkLinkInterface*) override {
    return true;
  }
  void subscribeMulticast(IPv4, OVNetworkLinkInterface*) override {}
  void unsubscribeMulticast(IPv4, OVNetworkLinkInterface*) override {}
};

class SinkFactory : public UdpSocketFactory {
 public:
  bool canCreateSocket() override { return true; }
  OVUdpSocket& createSocket() override {
    sockets_.push_back(std::make_unique<SinkSocket>());
    return *sockets_.back();
  }
  std::unique_ptr<OVUdpSocket> releaseSocket(OVUdpSocket& socket) override {
    for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
      if (it->get() != &socket) continue;
      std::unique_ptr<OVUdpSocket> released = std::move(*it);
      sockets_.erase(it);
      return released;
    }
    return nullptr;
  }

 private:
  std::vector<std::unique_ptr<OVUdpSocket>> sockets_;
};

}  // namespace mx::fuzz
