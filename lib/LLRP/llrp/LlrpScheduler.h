#pragma once

// How LLRP messages leave: to a connection, or to one of the two LLRP groups through the
// owner's bound link or every usable link. Every send answers whether a datagram left.

#include <atomic>
#include <span>
#include <vector>

#include "LlrpHandler.h"

class OVNetworkLinkInterface;
class OVNetworkLinkManagerInterface;
class OVUdpSocket;

namespace OV::LLRP {

// Enabled links whose address is neither 0 nor 255.255.255.255 and whose mask is not 0.
std::vector<OVNetworkLinkInterface*> usableLlrpLinks(OVNetworkLinkManagerInterface& links);

class LlrpScheduler : public ILlrpScheduler {
 public:
  // `links` null: the process's link manager at the time of each send.
  explicit LlrpScheduler(OVNetworkLinkManagerInterface* links = nullptr) : links_(links) {}

  bool sendToConnection(const ConnectionInfo& connection, std::span<const uint8_t> bytes) override;
  bool sendToRequestGroup(std::span<const uint8_t> bytes) override;
  bool sendToResponseGroup(std::span<const uint8_t> bytes) override;

  // Nothing without a socket or without bytes; with a bound link through it; otherwise
  // through every usable link and, when none took it, once more without a link.
  bool sendDatagram(IPv4 group, std::span<const uint8_t> bytes);

  void setSocket(OVUdpSocket* socket) { socket_.store(socket); }
  OVUdpSocket* socket() const { return socket_.load(); }
  // A simulated device answers on its own link only.
  void setBoundLink(OVNetworkLinkInterface* link) { boundLink_.store(link); }
  void setLinkManager(OVNetworkLinkManagerInterface* links) { links_.store(links); }
  OVNetworkLinkManagerInterface* linkManager() const;

 private:
  std::atomic<OVUdpSocket*> socket_{nullptr};
  std::atomic<OVNetworkLinkInterface*> boundLink_{nullptr};
  std::atomic<OVNetworkLinkManagerInterface*> links_;
};

}  // namespace OV::LLRP
