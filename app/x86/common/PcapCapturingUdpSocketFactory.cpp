#include "PcapCapturingUdpSocketFactory.h"

#include <algorithm>

#include "PcapCapturingUdpSocket.h"

PcapCapturingUdpSocketFactory::PcapCapturingUdpSocketFactory(
    std::unique_ptr<UdpSocketFactory> inner, std::string namePrefix)
    : inner_(std::move(inner)), namePrefix_(std::move(namePrefix)) {}

PcapCapturingUdpSocketFactory::~PcapCapturingUdpSocketFactory() {
  std::vector<std::unique_ptr<OVUdpSocket>> wrappers;
  {
    std::lock_guard lock(mutex_);
    wrappers.swap(wrappers_);
  }
  wrappers.clear();  // before the inner factory goes
}

bool PcapCapturingUdpSocketFactory::canCreateSocket() { return inner_->canCreateSocket(); }

OVUdpSocket& PcapCapturingUdpSocketFactory::createSocket() {
  OVUdpSocket& socket = inner_->createSocket();
  std::unique_ptr<OVUdpSocket> taken = inner_->releaseSocket(socket);
  if (!taken) return socket;
  auto wrapper = std::make_unique<PcapCapturingUdpSocket>(std::move(taken), namePrefix_);
  std::lock_guard lock(mutex_);
  wrappers_.push_back(std::move(wrapper));
  return *wrappers_.back();
}

std::unique_ptr<OVUdpSocket> PcapCapturingUdpSocketFactory::releaseSocket(OVUdpSocket& socket) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(wrappers_.begin(), wrappers_.end(),
                           [&](const auto& owned) { return owned.get() == &socket; });
    if (it != wrappers_.end()) {
      std::unique_ptr<OVUdpSocket> released = std::move(*it);
      wrappers_.erase(it);
      return released;
    }
  }
  return inner_->releaseSocket(socket);
}
