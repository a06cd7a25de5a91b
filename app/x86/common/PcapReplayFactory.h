#pragma once

// The socket factory of replay mode: every socket replays the same pcap file. The factory
// keeps every socket it made; `releaseSocket` never hands one over.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ReplayClock.h"
#include "UdpSocketFactory.h"

class PcapReplayFactory : public UdpSocketFactory {
 public:
  // `speed` must be greater than 0 (validatePcapReplayOptions); `clock` paces every socket,
  // the steady clock when null.
  PcapReplayFactory(std::string filePath, double speed, std::shared_ptr<ReplayClock> clock = {});
  ~PcapReplayFactory() override;

  bool canCreateSocket() override { return !filePath_.empty(); }
  OVUdpSocket& createSocket() override;
  std::unique_ptr<OVUdpSocket> releaseSocket(OVUdpSocket& socket) override;

 private:
  const std::string filePath_;
  const double speed_;
  const std::shared_ptr<ReplayClock> clock_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<OVUdpSocket>> sockets_;
};
