#include "ServerSocketFactories.h"

#include "BoostUdpFactory.h"
#include "PcapCapturingUdpSocketFactory.h"
#include "PcapReplayFactory.h"

std::unique_ptr<UdpSocketFactory> makeLiveUdpSocketFactory() {
  return std::make_unique<PcapCapturingUdpSocketFactory>(std::make_unique<BoostUdpFactory>(),
                                                         kServerCaptureNamePrefix);
}

std::unique_ptr<UdpSocketFactory> makeReplayUdpSocketFactory(const std::string& filePath,
                                                             double speed) {
  return std::make_unique<PcapReplayFactory>(filePath, speed);
}
