#include "PcapReplayFactory.h"

#include "OVLogging.h"
#include "PcapReplaySocket.h"

PcapReplayFactory::PcapReplayFactory(std::string filePath, double speed,
                                     std::shared_ptr<ReplayClock> clock)
    : filePath_(std::move(filePath)), speed_(speed), clock_(std::move(clock)) {
  OVPLOG_INFO << "Created PcapReplayFactory for file: " << filePath_ << " at " << speed_
              << "x speed";
}

PcapReplayFactory::~PcapReplayFactory() {
  std::vector<std::unique_ptr<OVUdpSocket>> sockets;
  {
    std::lock_guard lock(mutex_);
    sockets.swap(sockets_);
  }
  OVPLOG_INFO << "PcapReplayFactory destroyed, cleaned up " << sockets.size() << " sockets";
}

OVUdpSocket& PcapReplayFactory::createSocket() {
  auto socket = std::make_unique<PcapReplaySocket>(filePath_, speed_, clock_);
  std::lock_guard lock(mutex_);
  sockets_.push_back(std::move(socket));
  OVPLOG_INFO << "Created PcapReplaySocket #" << sockets_.size() << " for file: " << filePath_;
  return *sockets_.back();
}

std::unique_ptr<OVUdpSocket> PcapReplayFactory::releaseSocket(OVUdpSocket&) { return nullptr; }
