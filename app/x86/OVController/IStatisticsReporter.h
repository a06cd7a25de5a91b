#pragma once

// Protocol counters of the controller (polls sent, replies and packets sent and received),
// reported by the protocol engines when a collector is attached. Texts without a counter
// are not counted.

#include <string_view>

class IStatisticsReporter {
 public:
  virtual ~IStatisticsReporter() = default;
  virtual void pollSent(std::string_view protocol) = 0;
  virtual void replyReceived(std::string_view protocol) = 0;
  virtual void packetSent(std::string_view protocol, std::string_view kind) = 0;
  virtual void packetReceived(std::string_view protocol, std::string_view kind) = 0;
};
