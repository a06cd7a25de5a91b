#include "DemoUdpSocket.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "DemoNetworkHub.h"
#include "OVLogging.h"
#include "StringFunctions.h"

namespace mx::demo {

DemoUdpSocket::DemoUdpSocket(DemoNetworkHub& hub, OVNetworkLinkInterface* fixedLink)
    : hub_(hub), fixedLink_(fixedLink) {}

DemoUdpSocket::~DemoUdpSocket() {
  ReleaseCallback release;
  {
    std::lock_guard lock(mutex_);
    closeLocked();
    release.swap(releaseCallback_);
  }
  if (release) release(this);
}

void DemoUdpSocket::open(uint16_t port, OVNetworkLinkInterface* link) { openInternal(port, link); }

void DemoUdpSocket::openUnbound(uint16_t port) { openInternal(port, nullptr); }

void DemoUdpSocket::openInternal(uint16_t port, OVNetworkLinkInterface* link) {
  std::lock_guard lock(mutex_);
  if (link != nullptr && fixedLink_ != nullptr && link != fixedLink_)
    throw std::runtime_error("DemoUdpSocket bound to a different link than requested");
  OVNetworkLinkInterface* target = fixedLink_ ? fixedLink_ : link;
  if (target == nullptr) throw std::runtime_error("DemoUdpSocket has no link to bind to");
  closeLocked();

  std::shared_ptr<DemoNetworkEndpoint> endpoint = hub_.bind(target, port);
  if (!endpoint) {
    throw std::runtime_error(
        "DemoUdpSocket address already in use: " + StringFunctions::ipv4ToString(target->getIp()) +
        ":" + std::to_string(port));
  }
  endpoint_ = endpoint;
  boundLink_ = target;
  boundPort_ = port;
  for (IPv4 group : memberships_) endpoint->joinGroup(group);
  // The binding's link and port are fixed, so the callback holds its own copies and never
  // needs the socket lock.
  endpoint->setReceiveCallback([this, target, port](const Datagram& datagram) {
    ConnectionInfo info;
    info.sourceIp = datagram.sourceIp;
    info.sourcePort = datagram.sourcePort;
    info.localIp = target->getIp();
    info.localPort = port;
    info.link = target;
    deliver(info, datagram.payload);
  });
  resumeDelivery();
}

void DemoUdpSocket::close() {
  std::lock_guard lock(mutex_);
  closeLocked();
}

void DemoUdpSocket::closeLocked() {
  stopDelivery();
  if (!endpoint_) return;
  hub_.unbind(endpoint_);
  endpoint_.reset();
  boundLink_ = nullptr;
  boundPort_ = 0;
}

bool DemoUdpSocket::sendPacket(IPv4 destination, uint16_t port, std::span<const uint8_t> data,
                               OVNetworkLinkInterface*) {
  if (destination.isEmpty()) {
    OVPLOG_WARNING << "DemoUdpSocket refusing to send packet to "
                   << StringFunctions::ipv4ToString(destination) << " port " << port;
    return false;
  }
  std::lock_guard lock(mutex_);
  if (!endpoint_) return false;
  hub_.deliver(endpoint_.get(), boundLink_->getIp(), boundPort_, destination, port, data);
  return true;
}

void DemoUdpSocket::subscribeMulticast(IPv4 group, OVNetworkLinkInterface*) {
  std::lock_guard lock(mutex_);
  if (std::find(memberships_.begin(), memberships_.end(), group) == memberships_.end())
    memberships_.push_back(group);
  if (endpoint_) endpoint_->joinGroup(group);
}

void DemoUdpSocket::unsubscribeMulticast(IPv4 group, OVNetworkLinkInterface*) {
  std::lock_guard lock(mutex_);
  std::erase(memberships_, group);
  if (endpoint_) endpoint_->leaveGroup(group);
}

uint64_t DemoUdpSocket::poll() {
  std::shared_ptr<DemoNetworkEndpoint> endpoint;
  {
    std::lock_guard lock(mutex_);
    endpoint = endpoint_;
  }
  // Delivery takes the intake lock; holding the socket lock here would deadlock against a
  // thread that holds the intake lock and sends on this socket.
  return endpoint ? endpoint->deliverDue() : 0;
}

void DemoUdpSocket::setReleaseCallback(ReleaseCallback callback) {
  std::lock_guard lock(mutex_);
  releaseCallback_ = std::move(callback);
}

bool DemoUdpSocket::isBound() const {
  std::lock_guard lock(mutex_);
  return endpoint_ != nullptr;
}

OVNetworkLinkInterface* DemoUdpSocket::boundLink() const {
  std::lock_guard lock(mutex_);
  return boundLink_;
}

uint16_t DemoUdpSocket::boundPort() const {
  std::lock_guard lock(mutex_);
  return boundPort_;
}

std::vector<IPv4> DemoUdpSocket::memberships() const {
  std::lock_guard lock(mutex_);
  return memberships_;
}

}  // namespace mx::demo
