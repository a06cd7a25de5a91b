#pragma once

// What every Art-Net engine shares, the controller's and a simulated node's: the socket of
// UDP port 6454, the scheduler every packet of the engine leaves through, and the dispatcher
// over the engine's table of handlers. Datagrams from outside the local subnets are dropped
// before they reach the dispatcher.
//
// The socket's receive function runs `handleDatagram` on the socket layer's delivery thread,
// under the port's intake lock; `init`, `tick` and `closeSocket` run on the engine's tick
// thread. The handler objects belong to the derived engine and must outlive this base.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ArtNetDeviceInfoManager.h"
#include "ArtNetDispatcher.h"
#include "ArtNetHandler.h"
#include "ArtNetPacketLayout.h"
#include "ArtNetScheduler.h"
#include "ConnectionInfo.h"
#include "OVSocketManager.h"
#include "OVUdpSocket.h"

class OVNetworkLinkManagerInterface;
class OVSystemTimeInterface;

namespace artnet {
// Whether a datagram comes from where an engine listens: always without a link manager; from
// a link the manager reports enabled when it names its link; else from inside the subnet of
// an enabled link with an address and a mask. Null `links`: the process's link manager.
bool passesSourceFilter(const ConnectionInfo& connection, OVNetworkLinkManagerInterface* links);

// The engine's socket of port 6454, or null when the socket manager gives none (it reports
// why); `receive` is installed before it opens, so it sees the first datagram too.
OVUdpSocket* openArtNetSocket(OVSocketManager& sockets, OVUdpSocket::ReceiveHandler receive);
// Closes port 6454 when the socket manager's socket for it is `socket`.
void closeArtNetSocket(OVSocketManager& sockets, OVUdpSocket* socket);
}  // namespace artnet

// `Variant` is 0 for every engine; `N` is the number of handlers.
template <size_t Variant, size_t N>
class ArtNetManager {
 public:
  // `links` null: the process's registered link manager, for the source filter and for the
  // scheduler's broadcasts.
  ArtNetManager(ArtNetDeviceInfoManager& devices, OVSystemTimeInterface& clock,
                OVSocketManager& sockets, const std::array<ArtNetHandler*, N>& handlers,
                int32_t minPacketDelayPerIpMs, OVNetworkLinkManagerInterface* links = nullptr)
      : devices_(devices),
        scheduler_(clock, sockets, minPacketDelayPerIpMs, nullptr, links),
        clock_(clock),
        dispatcher_(handlers, devices, &scheduler_),
        sockets_(sockets),
        links_(links) {
    devices_.setScheduler(&scheduler_);
    dispatcher_.setIntakeLock(sockets_.intakeLock(artnet::ARTNET_PORT));
  }
  // A derived engine closes the socket in its own destructor, before its handlers go.
  virtual ~ArtNetManager() {
    closeSocket();
    devices_.setScheduler(nullptr);
  }
  ArtNetManager(const ArtNetManager&) = delete;
  ArtNetManager& operator=(const ArtNetManager&) = delete;

  // Takes the socket of port 6454 and lets every datagram it receives reach `handleDatagram`;
  // without a socket the engine stays closed.
  virtual void init() {
    socket_ = artnet::openArtNetSocket(
        sockets_, [this](ConnectionInfo& connection, std::span<const uint8_t> bytes) {
          handleDatagram(connection, bytes);
        });
  }
  // Reconciles the sockets with the network links and sends what is due.
  virtual void tick() {
    sockets_.refreshBindings();
    scheduler_.tick();
  }
  virtual void handleDatagram(const ConnectionInfo& connection, std::span<const uint8_t> bytes) {
    if (!artnet::passesSourceFilter(connection, links_)) return;
    dispatcher_.handleBuffer(bytes.data(), bytes.size(), connection);
  }

  // Closes port 6454 when the socket manager still holds this engine's socket for it; the
  // engine forgets its socket either way.
  void closeSocket() {
    artnet::closeArtNetSocket(sockets_, socket_);
    socket_ = nullptr;
  }
  bool isOpen() const { return socket_ != nullptr; }

  ArtNetDeviceInfoManager& deviceInfoManager() { return devices_; }
  ArtNetScheduler& scheduler() { return scheduler_; }
  ArtNetDispatcher<N>& dispatcher() { return dispatcher_; }
  OVSocketManager& socketManager() { return sockets_; }
  OVSystemTimeInterface& clock() { return clock_; }

 protected:
  ArtNetDeviceInfoManager& devices_;
  ArtNetScheduler scheduler_;
  OVSystemTimeInterface& clock_;
  ArtNetDispatcher<N> dispatcher_;
  OVSocketManager& sockets_;
  OVNetworkLinkManagerInterface* links_;
  OVUdpSocket* socket_ = nullptr;
};
