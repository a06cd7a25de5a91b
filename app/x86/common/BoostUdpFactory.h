#pragma once

// The server program's socket factory: makes BoostUdpSockets and owns each until a caller
// takes it over.

#include <memory>
#include <mutex>
#include <vector>

#include "UdpSocketFactory.h"

class BoostUdpFactory : public UdpSocketFactory {
 public:
  // Also ignores SIGPIPE for the whole process, once: a send must never end the program.
  BoostUdpFactory();
  ~BoostUdpFactory() override;

  bool canCreateSocket() override { return true; }
  OVUdpSocket& createSocket() override;
  std::unique_ptr<OVUdpSocket> releaseSocket(OVUdpSocket& socket) override;

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<OVUdpSocket>> sockets_;
};
