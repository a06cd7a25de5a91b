#pragma once

// Wraps every socket of an inner factory in a PcapCapturingUdpSocket. A socket the inner
// factory will not hand over is returned unwrapped and is not captured.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "UdpSocketFactory.h"

class PcapCapturingUdpSocketFactory : public UdpSocketFactory {
 public:
  PcapCapturingUdpSocketFactory(std::unique_ptr<UdpSocketFactory> inner, std::string namePrefix);
  ~PcapCapturingUdpSocketFactory() override;

  bool canCreateSocket() override;
  OVUdpSocket& createSocket() override;
  std::unique_ptr<OVUdpSocket> releaseSocket(OVUdpSocket& socket) override;

 private:
  std::unique_ptr<UdpSocketFactory> inner_;
  const std::string namePrefix_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<OVUdpSocket>> wrappers_;
};
