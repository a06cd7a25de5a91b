#pragma once

// Packet and message counters of the protocol engines (the controller's statistics
// collector implements it). LLRP reports under "LLRP", its RDM commands as kind "RdmCmd".

#include <string>

class IStatisticsReporter {
 public:
  virtual ~IStatisticsReporter() = default;
  virtual void countSentPacket(const std::string& protocol) = 0;
  virtual void countReceivedPacket(const std::string& protocol) = 0;
  virtual void countSentMessage(const std::string& protocol, const std::string& kind) = 0;
  virtual void countReceivedMessage(const std::string& protocol, const std::string& kind) = 0;
};
