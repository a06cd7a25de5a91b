#pragma once

// Protocol counters of the controller (polls sent, replies and packets sent and received,
// finished requests to Tolvex nodes), reported by the protocol engines when a collector is
// attached. Texts without a counter are not counted; implementations count atomically, so
// engines may report from any thread.

#include <string_view>

class IStatisticsReporter {
 public:
  virtual ~IStatisticsReporter() = default;
  // "ArtNet": an ArtPoll went out; "LLRP": a probe request went out.
  virtual void recordPollSent(std::string_view protocol) = 0;
  // "ArtNet": an ArtPollReply arrived; "LLRP": a probe reply arrived.
  virtual void recordPollReceived(std::string_view protocol) = 0;
  // ("ArtNet", "TodRequest" | "TodData" | "Rdm" | "IpProg"), ("LLRP", "RdmCmd"),
  // ("RDM", "Discovery" | "GetSet").
  virtual void recordPacketSent(std::string_view protocol, std::string_view kind) = 0;
  virtual void recordPacketReceived(std::string_view protocol, std::string_view kind) = 0;
  // One finished request to a Tolvex node: "index", "settings" or "status".
  virtual void recordTolvexRequest(std::string_view resource, bool success) = 0;
};
